// The DevTools panel: lists the inspected page's requests, shows one in detail, copies it as
// cURL and turns it into a fix task through the background service worker. Everything it shows
// of a request and everything it hands on passes the credential masking first (secretMask.js,
// loaded before this script).

const REQUEST_LIMIT = 300
const REQUEST_BODY_MAX_LENGTH = 12000
const RESPONSE_BODY_MAX_LENGTH = 18000
const TASK_PROMPT_MAX_LENGTH = 48000
const TITLE_MAX_LENGTH = 200
const HEADER_TEXT_MAX_LENGTH = 120
const COPIED_MS = 1200
const ALL_TYPES = ''
const NO_BODY_TEXT = '[DevTools 未返回响应体，可能是缓存、跨域、重定向、预检或二进制内容]'
const UNKNOWN_PAGE = '未知'
const CURL_SKIPPED_HEADERS = new Set(['content-length', 'host', 'connection', 'cookie2'])

// Code points, so that a cut never splits a character outside the basic plane.
const codePoints = (text) => Array.from(String(text ?? ''))

function truncateText(text, limit, label) {
  const chars = codePoints(text)
  if (chars.length <= limit) return chars.join('')
  return `${chars.slice(0, limit).join('')}\n\n[${label} 已截断，原始长度 ${chars.length} 字符]`
}

const cut = (text, limit) => codePoints(text).slice(0, limit).join('')

function requestKey(entry) {
  return [entry.startedDateTime, entry.request.method, entry.request.url].join('|')
}

function resourceTypeOf(entry) {
  return entry._resourceType || (entry.response && entry.response.content && entry.response.content.mimeType) || 'other'
}

function makeRecord(entry) {
  return {
    key: requestKey(entry),
    entry,
    pageUrl: entry.pageref || '',
    resourceType: resourceTypeOf(entry),
    responseBody: undefined,
    responseEncoding: '',
  }
}

// Adds a finished request to the newest-first list; the same request reported twice is kept once.
function addRecord(records, entry) {
  if (!entry || !entry.request || !entry.response) return false
  const key = requestKey(entry)
  if (records.some((record) => record.key === key)) return false
  records.unshift(makeRecord(entry))
  if (records.length > REQUEST_LIMIT) records.length = REQUEST_LIMIT
  return true
}

function recordText(record) {
  const { request, response } = record.entry
  return [request.method, response.status, request.url, record.resourceType].join(' ').toLowerCase()
}

function visibleRecords(records, type, filter) {
  const needle = String(filter ?? '').trim().toLowerCase()
  return records.filter((record) => (type === ALL_TYPES || record.resourceType === type) && recordText(record).includes(needle))
}

function distinctTypes(records) {
  return Array.from(new Set(records.map((record) => record.resourceType))).sort()
}

function shellQuote(text) {
  return `'${String(text).replace(/'/g, "'\\''")}'`
}

function buildCurlCommand(request) {
  const method = request.method || 'GET'
  const lines = [`curl ${shellQuote(maskAddress(request.url))}`, `  -X ${shellQuote(method)}`]
  for (const header of maskHeaders(request.headers)) {
    const name = String(header.name ?? '')
    if (!name || CURL_SKIPPED_HEADERS.has(name.toLowerCase())) continue
    lines.push(`  -H ${shellQuote(`${name}: ${header.value ?? ''}`)}`)
  }
  const postText = request.postData && request.postData.text
  const upper = method.toUpperCase()
  if (postText && upper !== 'GET' && upper !== 'HEAD') {
    lines.push(`  --data-raw ${shellQuote(truncateText(maskText(postText), REQUEST_BODY_MAX_LENGTH, '请求体'))}`)
  }
  return lines.join(' \\\n')
}

function headerLines(headers, emptyText) {
  const list = (headers || []).map((header) => `${header.name}: ${header.value}`)
  return list.length ? list.join('\n') : emptyText
}

function urlPath(url) {
  try {
    const parsed = new URL(url)
    return cut(`${parsed.pathname}${parsed.search}`, HEADER_TEXT_MAX_LENGTH)
  } catch {
    return cut(url, HEADER_TEXT_MAX_LENGTH)
  }
}

function hostOf(pageUrl, requestUrl) {
  for (const candidate of [pageUrl, requestUrl]) {
    try {
      const host = new URL(candidate).host
      if (host) return host
    } catch {
      // not an absolute address
    }
  }
  if (pageUrl && pageUrl !== UNKNOWN_PAGE) return cut(pageUrl, 80)
  return '当前'
}

function contentTypeOf(response) {
  const header = (response.headers || []).find((item) => String(item.name).toLowerCase() === 'content-type')
  if (header) return header.value
  return (response.content && response.content.mimeType) || ''
}

const roundedMs = (time) => (Number.isFinite(time) ? `${Math.round(time)} ms` : '-')

function buildFixTaskPrompt(record, body, encoding, pageUrl) {
  const { request, response } = record.entry
  const page = pageUrl || UNKNOWN_PAGE
  const host = hostOf(maskAddress(page), request.url)
  const contentType = contentTypeOf(response)
  const responseText = body ? truncateText(maskText(body), RESPONSE_BODY_MAX_LENGTH, '响应体') : NO_BODY_TEXT
  const heading = encoding ? `响应如下（encoding: ${encoding}）` : '响应如下'
  const lines = [
    `这是 ${host} 域名网页中请求的 HTTP 请求。`,
    '',
    `页面地址：${maskAddress(page)}`,
    `请求地址：${maskAddress(request.url)}`,
    `请求方法：${request.method}`,
    `响应状态：${response.status} ${response.statusText}`,
    `请求类型：${record.resourceType || 'unknown'}`,
    `响应类型：${contentType || 'unknown'}`,
    `耗时：${Math.round(record.entry.time)} ms`,
    '',
    'curl 如下',
    '',
    '```bash',
    buildCurlCommand(request),
    '```',
    '',
    '响应头如下',
    '',
    '```http',
    headerLines(maskHeaders(response.headers), '[无响应头]'),
    '```',
    '',
    heading,
    '',
    '```text',
    responseText,
    '```',
    '',
    '帮我解决这个问题。',
    '',
  ]
  return truncateText(lines.join('\n'), TASK_PROMPT_MAX_LENGTH, '任务内容')
}

function fixTaskTitle(request) {
  return cut(`fix：排查 ${request.method || 'GET'} ${maskAddress(urlPath(request.url))}`, TITLE_MAX_LENGTH)
}

// ---- the panel page ----

function startNetworkPanel() {
  /** @param {string} id */
  const $ = (id) => document.getElementById(id)
  const ui = {
    count: $('requestCount'),
    filter: /** @type {HTMLInputElement} */ ($('filterInput')),
    types: /** @type {HTMLSelectElement} */ ($('typeSelect')),
    projects: /** @type {HTMLSelectElement} */ ($('projectSelect')),
    clear: /** @type {HTMLButtonElement} */ ($('clearButton')),
    rows: $('requestRows'),
    emptyRows: $('emptyRows'),
    detail: $('detail'),
    footer: $('footerMessage'),
    dialog: $('fixDialog'),
    dialogSubtitle: $('fixDialogSubtitle'),
    dialogClose: /** @type {HTMLButtonElement} */ ($('fixDialogClose')),
    dialogCancel: /** @type {HTMLButtonElement} */ ($('fixDialogCancel')),
    dialogConfirm: /** @type {HTMLButtonElement} */ ($('fixDialogConfirm')),
    fixText: /** @type {HTMLTextAreaElement} */ ($('fixText')),
  }
  const records = []
  let selected = null
  let pending = null
  let projectsLoaded = false
  let projectsLoading = null

  const setFooter = (text) => (ui.footer.textContent = text)
  const errorText = (error, fallback) => (error && error.message) || fallback

  async function callBackground(type, payload) {
    const reply = await chrome.runtime.sendMessage(payload === undefined ? { type } : { type, payload })
    if (reply && typeof reply === 'object' && !Array.isArray(reply) && reply.error) throw new Error(String(reply.error))
    return reply
  }

  function drawTypes() {
    const current = ui.types.value
    const types = distinctTypes(records)
    ui.types.replaceChildren(new Option('全部类型', ALL_TYPES), ...types.map((type) => new Option(type, type)))
    ui.types.value = types.includes(current) ? current : ALL_TYPES
  }

  function drawTable() {
    ui.count.textContent = `${records.length} 个请求`
    const visible = visibleRecords(records, ui.types.value, ui.filter.value)
    ui.rows.replaceChildren(
      ...visible.map((record) => {
        const { request, response } = record.entry
        const row = document.createElement('tr')
        if (record === selected) row.className = 'selected'
        const cell = (text, title) => {
          const td = document.createElement('td')
          td.textContent = text
          if (title) td.title = title
          row.append(td)
          return td
        }
        cell(request.method || 'GET')
        const status = cell(response.status ? String(response.status) : '-')
        if (response.status >= 400) status.className = 'error'
        const address = maskAddress(request.url)
        cell(address, address)
        cell(record.resourceType || '-')
        cell(roundedMs(record.entry.time))
        const fixCell = cell('')
        const fix = document.createElement('button')
        fix.type = 'button'
        fix.textContent = 'Fix'
        fix.title = '创建 fix 任务'
        fix.addEventListener('click', (event) => {
          event.stopPropagation()
          void openFixDialog(record)
        })
        fixCell.append(fix)
        row.addEventListener('click', () => selectRecord(record))
        return row
      }),
    )
    ui.emptyRows.hidden = visible.length > 0
  }

  function readBody(record) {
    if (record.responseBody !== undefined) return Promise.resolve(record)
    if (!record.bodyPromise) {
      record.bodyPromise = new Promise((resolve) => {
        try {
          record.entry.getContent((content, encoding) => {
            record.responseBody = content || ''
            record.responseEncoding = encoding || ''
            resolve(record)
          })
        } catch {
          record.responseBody = ''
          resolve(record)
        }
      })
    }
    return record.bodyPromise
  }

  function section(title, text) {
    const heading = document.createElement('h3')
    heading.textContent = title
    const pre = document.createElement('pre')
    pre.textContent = text
    return [heading, pre]
  }

  function drawDetail() {
    if (!selected) {
      const empty = document.createElement('p')
      empty.className = 'empty'
      empty.textContent = '点击左侧任意请求查看详情。'
      ui.detail.replaceChildren(empty)
      return
    }
    const record = selected
    const { request, response } = record.entry
    const path = document.createElement('div')
    path.className = 'path'
    const address = maskAddress(request.url)
    path.textContent = maskAddress(urlPath(request.url))
    const url = document.createElement('div')
    url.className = 'url'
    url.textContent = address
    const info = [
      `Method: ${request.method || 'GET'}`,
      `Status: ${response.status ? `${response.status} ${response.statusText || ''}`.trim() : '-'}`,
      `Type: ${record.resourceType || 'other'}`,
      `Time: ${roundedMs(record.entry.time)}`,
      `URL: ${address}`,
    ].join('\n')
    const postText = request.postData && request.postData.text
    const [bodyHeading, bodyPre] = section(
      '响应结果',
      record.responseBody === undefined ? '正在读取响应结果...' : record.responseBody ? truncateText(maskText(record.responseBody), RESPONSE_BODY_MAX_LENGTH, '响应体') : NO_BODY_TEXT,
    )
    const actions = document.createElement('div')
    actions.className = 'actions'
    const copy = document.createElement('button')
    copy.type = 'button'
    copy.textContent = '复制 cURL'
    copy.addEventListener('click', () => void copyCurl(record, copy))
    const fix = document.createElement('button')
    fix.type = 'button'
    fix.className = 'primary'
    fix.textContent = '创建 fix 任务'
    fix.addEventListener('click', () => void openFixDialog(record))
    actions.append(copy, fix)
    ui.detail.replaceChildren(
      path,
      url,
      ...section('请求信息', info),
      ...section('请求头', headerLines(maskHeaders(request.headers), '[无请求头]')),
      ...section('请求体', postText ? truncateText(maskText(postText), REQUEST_BODY_MAX_LENGTH, '请求体') : '[无请求体]'),
      ...section('响应头', headerLines(maskHeaders(response.headers), '[无响应头]')),
      bodyHeading,
      bodyPre,
      actions,
    )
    if (record.responseBody === undefined) {
      void readBody(record).then(() => {
        // A body that arrives after another request was chosen is not shown.
        if (selected === record) drawDetail()
      })
    }
  }

  function selectRecord(record) {
    selected = record
    drawTable()
    drawDetail()
  }

  async function copyCurl(record, button) {
    try {
      await navigator.clipboard.writeText(buildCurlCommand(record.entry.request))
      setFooter('cURL 已复制。')
      button.textContent = '已复制'
      setTimeout(() => (button.textContent = '复制 cURL'), COPIED_MS)
    } catch (error) {
      setFooter(errorText(error, '复制 cURL 失败，请确认浏览器允许剪贴板权限。'))
    }
  }

  function loadProjects() {
    if (projectsLoaded) return Promise.resolve()
    if (projectsLoading) return projectsLoading
    projectsLoading = (async () => {
      ui.projects.disabled = true
      ui.projects.replaceChildren(new Option('正在读取项目...', ''))
      try {
        const settings = await callBackground('QUORLINK_GET_SETTINGS')
        const projects = await callBackground('QUORLINK_LIST_PROJECTS')
        const list = Array.isArray(projects) ? projects : []
        ui.projects.replaceChildren(
          new Option('选择项目后发送', ''),
          ...list.map((project) => new Option(`${project.name} · ${project.workspacePath}`, String(project.id))),
        )
        if (list.some((project) => String(project.id) === settings.projectId)) ui.projects.value = settings.projectId
        setFooter(list.length ? '项目已读取，选择请求后可以复制 cURL 或创建 fix 任务。' : 'tidewell 中还没有任务项目，请先在任务管理页面创建项目。')
        projectsLoaded = true
      } catch (error) {
        ui.projects.replaceChildren(new Option('项目读取失败', ''))
        setFooter(errorText(error, '项目读取失败，请先确认插件授权码可用。'))
      } finally {
        ui.projects.disabled = false
        projectsLoading = null
      }
    })()
    return projectsLoading
  }

  function inspectedPageUrl() {
    return new Promise((resolve) => {
      try {
        chrome.devtools.inspectedWindow.eval('location.href', (result, exception) => {
          resolve(!exception && typeof result === 'string' && result ? result : UNKNOWN_PAGE)
        })
      } catch {
        resolve(UNKNOWN_PAGE)
      }
    })
  }

  function closeDialog() {
    ui.dialog.hidden = true
    pending = null
  }

  async function openFixDialog(record) {
    pending = record
    selected = record
    drawTable()
    drawDetail()
    const { request } = record.entry
    ui.dialogSubtitle.textContent = `${request.method || 'GET'} ${maskAddress(urlPath(request.url))}`
    ui.dialogConfirm.disabled = false
    ui.dialogConfirm.textContent = '创建 fix 任务'
    ui.fixText.value = '正在生成发送内容...'
    ui.dialog.hidden = false
    await loadProjects()
    if (!ui.projects.value && !Array.from(ui.projects.options).some((option) => option.value)) {
      setFooter('请先在 tidewell 中创建任务项目，并确认插件授权码可用。')
    }
    await readBody(record)
    const pageUrl = await inspectedPageUrl()
    if (pending !== record) return
    ui.fixText.value = buildFixTaskPrompt(record, record.responseBody, record.responseEncoding, pageUrl)
    ui.fixText.setSelectionRange(0, 0)
    ui.fixText.scrollTop = 0
  }

  async function confirmFix() {
    if (!pending) {
      setFooter('请先选择要创建 fix 任务的请求。')
      return
    }
    const projectId = ui.projects.value
    if (!projectId) {
      setFooter('请先在弹窗中选择任务项目。')
      ui.projects.focus()
      return
    }
    const request = pending.entry.request
    const title = fixTaskTitle(request)
    ui.dialogConfirm.disabled = true
    ui.dialogConfirm.textContent = '创建中'
    setFooter('正在创建 fix 任务...')
    try {
      const markdown = cut(ui.fixText.value, TASK_PROMPT_MAX_LENGTH)
      const reply = await callBackground('TIDEWELL_CREATE_FIX_TASK', { projectId, title, markdown })
      setFooter(`任务已创建：${(reply && (reply.title || reply.createdTaskId)) || title}`)
      ui.dialogConfirm.textContent = '已创建'
      closeDialog()
    } catch (error) {
      setFooter(errorText(error, '创建 fix 任务失败。'))
      ui.dialogConfirm.disabled = false
      ui.dialogConfirm.textContent = '创建 fix 任务'
    }
  }

  // One redraw per batch: a page's history can hold thousands of requests, and redrawing the
  // table after each of them made the first load quadratic.
  function addMany(entries) {
    const chosenType = ui.types.value
    let added = false
    let chosenTypeLost = false
    for (const entry of entries) {
      if (!addRecord(records, entry)) continue
      added = true
      // A filter whose type drops off the list falls back to all types and stays there, even if a
      // later entry in the same batch brings the type back.
      if (chosenType !== ALL_TYPES && !chosenTypeLost) chosenTypeLost = !records.some((record) => record.resourceType === chosenType)
    }
    if (!added) return
    if (selected && !records.includes(selected)) selected = null
    if (chosenTypeLost) ui.types.value = ALL_TYPES
    drawTypes()
    drawTable()
  }

  ui.filter.addEventListener('input', drawTable)
  ui.types.addEventListener('change', drawTable)
  // The token is read again at each change: the popup may have obtained a new one since the panel
  // opened, and saving the one read then would put the old one back.
  async function saveProjectChoice(projectId) {
    try {
      const settings = await callBackground('QUORLINK_GET_SETTINGS')
      await callBackground('QUORLINK_SAVE_SETTINGS', { accessToken: (settings && settings.accessToken) || '', projectId })
    } catch (error) {
      setFooter(errorText(error, '保存项目选择失败。'))
    }
  }

  ui.projects.addEventListener('change', () => void saveProjectChoice(ui.projects.value))
  ui.clear.addEventListener('click', () => {
    records.length = 0
    selected = null
    drawTypes()
    drawTable()
    drawDetail()
    closeDialog()
    setFooter('请求列表已清空，刷新页面后会重新收集。')
  })
  ui.dialogClose.addEventListener('click', closeDialog)
  ui.dialogCancel.addEventListener('click', closeDialog)
  ui.dialog.addEventListener('click', (event) => {
    if (event.target === ui.dialog) closeDialog()
  })
  ui.dialogConfirm.addEventListener('click', () => void confirmFix())

  drawTypes()
  drawTable()
  drawDetail()
  chrome.devtools.network.getHAR((log) => addMany((log && log.entries) || []))
  chrome.devtools.network.onRequestFinished.addListener((entry) => addMany([entry]))
  void loadProjects()
}

// The page runs inside the developer tools; elsewhere (tests of the functions above) it is inert.
if (globalThis.chrome && chrome.devtools && chrome.devtools.network) startNetworkPanel()
