// Service worker: the extension's only client of the local tidewell service. Popup, DevTools
// panel and content script reach the service through the messages handled here, and each message
// is answered only from the pages that send it: the settings, the token and the fix task to the
// extension's own popup and panel, the comment task to the picker in a tab's page. The App access
// token never reaches a content script.

const QUORLINK_API_BASE = 'http://127.0.0.1:18080'
const CLIENT_ORIGIN = 'chrome-extension://tidewell'
const DEFAULT_TIMEOUT_MS = 12000
const HEALTH_TIMEOUT_MS = 1600
const TOKEN_REQUEST_TIMEOUT_MS = 70000
const VERIFY_TIMEOUT_MS = 5000
const TITLE_MAX_LENGTH = 200
const TASK_ATTACHMENT_LIMIT = 4
const MARKER_SCREENSHOT_MAX_WIDTH = 1600
const MARKER_SCREENSHOT_MAX_HEIGHT = 1200
const MARKER_SCREENSHOT_MAX_DATA_URL_CHARS = 198000
const WEBP_QUALITIES = [0.86, 0.74, 0.62, 0.5, 0.38]
const SCREENSHOT_SHRINK_FACTOR = 0.86
const BEFORE_CAPTURE_MS = 80
// The browser limits how often the visible area may be captured.
const AFTER_CAPTURE_MS = 650
const PICKER_MENU_ID = 'quorlink-start-picker'

const STORAGE_TOKEN_KEY = 'quorlinkAccessToken'
const STORAGE_PROJECT_KEY = 'quorlinkProjectId'

const MARKER_SCREENSHOT_PLACEHOLDER = 'Saved marker screenshot: pending capture by this extension'
const SCREENSHOT_FAILED_LINE = 'Saved marker screenshot: capture failed or image too large by this extension'
const SCREENSHOT_OVER_LIMIT_LINE = 'Saved marker screenshot: omitted because task attachment limit is 4'
const SCREENSHOT_ATTACHED_PREFIX = 'Saved marker screenshot: attached as task attachment for Comment '
const SCREENSHOT_NOT_ACCEPTED_LINE =
  'Saved marker screenshot: not attached because current tidewell does not accept task attachments'

const TEXT = {
  timeout: 'tidewell 服务请求超时，请确认应用已打开。',
  network: '无法连接 tidewell，请先打开应用后重试。',
  tokenNotApproved: '授权申请未通过，请在 tidewell 中确认授权。',
  tokenMissing: '请先在插件中获取并保存应用授权码。',
  taskTokenMissing: '请先在插件弹窗中获取应用授权码。',
  noProjects: 'tidewell 中还没有任务项目，请先在任务管理页面创建项目。',
  manyProjects: '检测到多个任务项目，请先在插件弹窗中选择目标项目。',
  defaultTitle: '浏览器元素标注任务',
  noTaskId: 'tidewell 没有返回创建的任务 ID。',
  noTab: '无法定位当前标签页',
  reportFailed: '报告生成失败',
  fixProjectMissing: '请先在 DevTools 面板中选择任务项目。',
  fixDefaultTitle: 'fix：排查浏览器接口请求',
  fixMarkdownMissing: '缺少请求和响应内容，无法创建 fix 任务。',
  menuTitle: '启用 tidewell 选择器',
  pickerStartFailed: '当前页面无法启动选择模式',
}

class QuorlinkApiError extends Error {
  constructor(message, status = 0, code = '') {
    super(message)
    this.name = 'QuorlinkApiError'
    this.status = status
    this.code = code
  }
}

const asText = (value) => (typeof value === 'string' ? value : value == null ? '' : String(value))
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function readSettings() {
  const stored = await chrome.storage.local.get([STORAGE_TOKEN_KEY, STORAGE_PROJECT_KEY])
  return { accessToken: asText(stored[STORAGE_TOKEN_KEY]), projectId: asText(stored[STORAGE_PROJECT_KEY]) }
}

async function saveSettings(settings) {
  const value = settings ?? {}
  await chrome.storage.local.set({
    [STORAGE_TOKEN_KEY]: asText(value.accessToken).trim(),
    [STORAGE_PROJECT_KEY]: asText(value.projectId).trim(),
  })
}

function errorMessageOf(status, body, headers) {
  const error = body && typeof body === 'object' && body.error && typeof body.error === 'object' ? body.error : {}
  const requestId = asText(headers.get('X-Request-ID')) || asText(error.requestId)
  const code = asText(error.code)
  const detail = [code, requestId ? `请求 ID：${requestId}` : ''].filter((part) => part !== '').join('，')
  const base = asText(error.message) || `tidewell 请求失败（${status}）`
  return { message: detail ? `${base}（${detail}）` : base, code }
}

async function requestQuorlinkApi(path, options = {}) {
  const { method = 'GET', payload, token, timeout = DEFAULT_TIMEOUT_MS } = options
  const headers = {
    Accept: 'application/json',
    'X-Request-ID': crypto.randomUUID(),
    'X-Tidewell-Client-Origin': CLIENT_ORIGIN,
  }
  if (payload !== undefined) headers['Content-Type'] = 'application/json'
  if (token) headers.Authorization = `Bearer ${token}`
  const controller = new AbortController()
  let timedOut = false
  const timer = setTimeout(() => {
    timedOut = true
    controller.abort()
  }, timeout)
  let response
  let text
  try {
    response = await fetch(`${QUORLINK_API_BASE}${path}`, {
      method,
      headers,
      body: payload === undefined ? undefined : JSON.stringify(payload),
      cache: 'no-store',
      signal: controller.signal,
    })
    text = await response.text()
  } catch (error) {
    throw new QuorlinkApiError(timedOut ? TEXT.timeout : TEXT.network)
  } finally {
    clearTimeout(timer)
  }
  const body = text === '' ? null : JSON.parse(text)
  if (response.ok) return body
  const { message, code } = errorMessageOf(response.status, body, response.headers)
  throw new QuorlinkApiError(message, response.status, code)
}

function checkQuorlinkHealth() {
  return requestQuorlinkApi('/health', { timeout: HEALTH_TIMEOUT_MS })
}

async function requestQuorlinkAccessToken() {
  const reply = await requestQuorlinkApi('/v1/access-tokens/request', {
    method: 'POST',
    payload: { name: 'tidewell', expiresAt: null },
    timeout: TOKEN_REQUEST_TIMEOUT_MS,
  })
  if (!reply || reply.status !== 'approved' || !asText(reply.accessToken)) {
    throw new QuorlinkApiError(TEXT.tokenNotApproved)
  }
  const settings = await readSettings()
  await saveSettings({ accessToken: reply.accessToken, projectId: settings.projectId })
  return reply
}

async function storedTokenOr(missingText) {
  const settings = await readSettings()
  if (!settings.accessToken) throw new QuorlinkApiError(missingText)
  return settings
}

async function verifyQuorlinkAccessToken() {
  const { accessToken } = await storedTokenOr(TEXT.tokenMissing)
  return requestQuorlinkApi('/v1/access-tokens/verify', { token: accessToken, timeout: VERIFY_TIMEOUT_MS })
}

async function listQuorlinkProjects() {
  const { accessToken } = await storedTokenOr(TEXT.tokenMissing)
  const reply = await requestQuorlinkApi('/v1/task-workspace/query', { method: 'POST', payload: {}, token: accessToken })
  return reply && Array.isArray(reply.projects) ? reply.projects : []
}

async function resolveQuorlinkProjectId() {
  const settings = await readSettings()
  if (settings.projectId) return settings.projectId
  const withId = (await listQuorlinkProjects()).filter((project) => project && asText(project.id))
  if (withId.length === 0) throw new QuorlinkApiError(TEXT.noProjects)
  if (withId.length > 1) throw new QuorlinkApiError(TEXT.manyProjects)
  const projectId = asText(withId[0].id)
  await saveSettings({ accessToken: settings.accessToken, projectId })
  return projectId
}

// Cut by code points, so that a character outside the basic plane is never split.
const cutText = (text, limit) => Array.from(text).slice(0, limit).join('')

function buildTaskTitle(comments) {
  const parts = (Array.isArray(comments) ? comments : [])
    .map((item) => asText(item && item.comment).trim())
    .filter((text) => text !== '')
  return cutText(parts.length ? parts.join(' / ') : TEXT.defaultTitle, TITLE_MAX_LENGTH)
}

/**
 * @param {{ projectId?: string, title?: string, markdown?: string, comments?: unknown[], attachments?: unknown[] }} [request]
 */
async function createQuorlinkTask({ projectId, title, markdown, comments, attachments } = {}) {
  const { accessToken } = await storedTokenOr(TEXT.taskTokenMissing)
  const project = asText(projectId).trim() || (await resolveQuorlinkProjectId())
  const givenTitle = cutText(asText(title).trim(), TITLE_MAX_LENGTH)
  const taskTitle = givenTitle || buildTaskTitle(comments)
  const prompt = asText(markdown) || taskTitle
  const body = { projectId: project, title: taskTitle, prompt }
  if (Array.isArray(attachments) && attachments.length > 0) body.attachments = attachments
  const reply = await requestQuorlinkApi('/v1/tasks', { method: 'POST', payload: body, token: accessToken })
  if (!reply || !asText(reply.createdTaskId)) throw new QuorlinkApiError(TEXT.noTaskId)
  return { createdTaskId: asText(reply.createdTaskId), title: taskTitle }
}

// ---- screenshots of the commented page ----

function markScreenshotsAsAttachments(markdown, screenshots) {
  let k = 0
  return asText(markdown)
    .split('\n')
    .map((line) => {
      if (line !== MARKER_SCREENSHOT_PLACEHOLDER) return line
      k += 1
      const shot = screenshots[k - 1]
      if (!shot || !shot.screenshot) return SCREENSHOT_FAILED_LINE
      if (k > TASK_ATTACHMENT_LIMIT) return SCREENSHOT_OVER_LIMIT_LINE
      return `${SCREENSHOT_ATTACHED_PREFIX}${k}`
    })
    .join('\n')
}

function buildTaskAttachments(screenshots) {
  const attachments = []
  screenshots.forEach((shot, index) => {
    if (!shot || !shot.screenshot || attachments.length >= TASK_ATTACHMENT_LIMIT) return
    const n = Number.isFinite(shot.id) ? shot.id : index + 1
    const webp = shot.screenshot.startsWith('data:image/webp')
    attachments.push({
      id: `comment-${n}`,
      name: `browser-comment-${n}.${webp ? 'webp' : 'jpg'}`,
      mimeType: webp ? 'image/webp' : 'image/jpeg',
      dataUrl: shot.screenshot,
    })
  })
  return attachments
}

function withoutAttachmentsMarkdown(markdown) {
  return asText(markdown)
    .split('\n')
    .map((line) => (line === MARKER_SCREENSHOT_PLACEHOLDER ? SCREENSHOT_NOT_ACCEPTED_LINE : line))
    .join('\n')
}

async function blobToDataUrl(blob) {
  const bytes = new Uint8Array(await blob.arrayBuffer())
  let binary = ''
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return `data:${blob.type};base64,${btoa(binary)}`
}

async function compressViewportScreenshot(pngDataUrl) {
  const image = await createImageBitmap(await (await fetch(pngDataUrl)).blob())
  const scale = Math.min(1, MARKER_SCREENSHOT_MAX_WIDTH / image.width, MARKER_SCREENSHOT_MAX_HEIGHT / image.height)
  let width = Math.max(1, Math.round(image.width * scale))
  let height = Math.max(1, Math.round(image.height * scale))
  for (const quality of WEBP_QUALITIES) {
    const canvas = new OffscreenCanvas(width, height)
    const context = canvas.getContext('2d')
    context.fillStyle = '#ffffff'
    context.fillRect(0, 0, width, height)
    context.drawImage(image, 0, 0, width, height)
    const dataUrl = await blobToDataUrl(await canvas.convertToBlob({ type: 'image/webp', quality }))
    if (dataUrl.length <= MARKER_SCREENSHOT_MAX_DATA_URL_CHARS) return dataUrl
    width = Math.max(1, Math.round(width * SCREENSHOT_SHRINK_FACTOR))
    height = Math.max(1, Math.round(height * SCREENSHOT_SHRINK_FACTOR))
  }
  return ''
}

async function captureMarkerScreenshots(sender, comments) {
  const tab = sender && sender.tab
  if (!tab || tab.id == null || tab.windowId == null) throw new QuorlinkApiError(TEXT.noTab)
  const list = Array.isArray(comments) ? comments : []
  const screenshots = []
  try {
    for (let index = 0; index < list.length; index += 1) {
      const raw = list[index] ? list[index].id : undefined
      const id = raw == null || raw === '' || !Number.isFinite(Number(raw)) ? index + 1 : Number(raw)
      await chrome.tabs.sendMessage(tab.id, { type: 'TIDEWELL_PREPARE_COMMENT_SCREENSHOT', annotationId: id })
      await sleep(BEFORE_CAPTURE_MS)
      const png = await chrome.tabs.captureVisibleTab(tab.windowId, { format: 'png' })
      screenshots.push({ id, screenshot: await compressViewportScreenshot(png) })
      await sleep(AFTER_CAPTURE_MS)
    }
  } finally {
    await chrome.tabs.sendMessage(tab.id, { type: 'TIDEWELL_RESTORE_ANNOTATIONS' }).catch(() => {})
  }
  return screenshots
}

const attachmentsRefused = (error) => error && (error.status === 422 || error.code === 'VALIDATION_ERROR')

async function createCommentTask(sender, payload) {
  const tabId = sender && sender.tab ? sender.tab.id : undefined
  try {
    if (tabId == null) throw new QuorlinkApiError(TEXT.noTab)
    const markdown = asText(payload && payload.markdown)
    const comments = payload && Array.isArray(payload.comments) ? payload.comments : []
    const screenshots = await captureMarkerScreenshots(sender, comments)
    const attachments = buildTaskAttachments(screenshots)
    let result
    try {
      result = await createQuorlinkTask({ markdown: markScreenshotsAsAttachments(markdown, screenshots), comments, attachments })
    } catch (error) {
      if (!attachmentsRefused(error) || attachments.length === 0) throw error
      result = await createQuorlinkTask({ markdown: withoutAttachmentsMarkdown(markdown), comments })
    }
    await chrome.tabs.sendMessage(tabId, { type: 'QUORLINK_TASK_CREATED', payload: result })
  } catch (error) {
    if (tabId == null) return
    const reason = (error && error.message) || TEXT.reportFailed
    await chrome.tabs.sendMessage(tabId, { type: 'TIDEWELL_REPORT_FAILED', reason }).catch(() => {})
  }
}

async function createNetworkFixTask(payload) {
  const value = payload ?? {}
  const projectId = asText(value.projectId).trim()
  if (!projectId) throw new QuorlinkApiError(TEXT.fixProjectMissing)
  const title = asText(value.title).trim() || TEXT.fixDefaultTitle
  const markdown = asText(value.markdown).trim()
  if (!markdown) throw new QuorlinkApiError(TEXT.fixMarkdownMissing)
  return createQuorlinkTask({ projectId, title, markdown })
}

// ---- the picker in a tab ----

async function ensurePickerInjected(tabId) {
  try {
    await chrome.tabs.sendMessage(tabId, { type: 'TIDEWELL_PING' })
  } catch {
    // A tab opened before the extension was installed has no content script yet.
    await chrome.scripting.executeScript({ target: { tabId }, files: ['contentScript.js'] })
  }
}

async function startPickerFromMenu(tab) {
  if (!tab || tab.id == null) return
  try {
    await checkQuorlinkHealth()
    await ensurePickerInjected(tab.id)
    await chrome.tabs.sendMessage(tab.id, { type: 'TIDEWELL_START_PICKER' })
  } catch (error) {
    const reason = (error && error.message) || TEXT.pickerStartFailed
    await chrome.tabs.sendMessage(tab.id, { type: 'TIDEWELL_REPORT_FAILED', reason }).catch(() => {})
  }
}

async function installContextMenu() {
  await chrome.contextMenus.removeAll()
  chrome.contextMenus.create({
    id: PICKER_MENU_ID,
    title: TEXT.menuTitle,
    contexts: ['page', 'selection', 'link', 'image', 'video', 'audio', 'editable'],
  })
}

// ---- messages ----

// Who may send what. A content script runs inside a web page and may be driven by it, so it gets
// only the picker's own message; the extension's pages are known by their address, which the
// browser sets and no web page can take.
const POPUP = 'popup.html'
const PANEL = 'networkPanel.html'

function extensionPageOf(sender) {
  if (!sender || sender.id !== chrome.runtime.id) return ''
  const base = chrome.runtime.getURL('')
  const url = asText(sender.url)
  // No frame check: the panel is itself a frame of the developer tools. A web page cannot frame
  // these pages, as none of them is open to the web.
  if (!url.startsWith(base)) return ''
  return url.slice(base.length).replace(/[?#].*$/s, '')
}

const fromPages = (...pages) => (sender) => pages.includes(extensionPageOf(sender))

// The picker: the top frame of a tab showing a web page (not one of the extension's own pages).
function fromPicker(sender) {
  if (!sender || sender.id !== chrome.runtime.id || !sender.tab || sender.tab.id == null) return false
  if (sender.frameId !== undefined && sender.frameId !== 0) return false
  return !asText(sender.url).startsWith(chrome.runtime.getURL(''))
}

const MESSAGE_HANDLERS = {
  QUORLINK_GET_SETTINGS: { from: fromPages(POPUP, PANEL), run: () => readSettings(), fallback: '读取插件设置失败' },
  QUORLINK_SAVE_SETTINGS: {
    from: fromPages(POPUP, PANEL),
    run: async (message) => {
      await saveSettings(message.payload)
      return { ok: true }
    },
    fallback: '保存插件设置失败',
  },
  QUORLINK_CHECK_HEALTH: { from: fromPages(POPUP), run: () => checkQuorlinkHealth(), fallback: '检测应用服务失败' },
  QUORLINK_REQUEST_ACCESS_TOKEN: { from: fromPages(POPUP), run: () => requestQuorlinkAccessToken(), fallback: '请求授权码失败' },
  QUORLINK_VERIFY_ACCESS_TOKEN: { from: fromPages(POPUP), run: () => verifyQuorlinkAccessToken(), fallback: '校验授权码失败' },
  QUORLINK_LIST_PROJECTS: { from: fromPages(POPUP, PANEL), run: () => listQuorlinkProjects(), fallback: '读取项目失败' },
  TIDEWELL_CREATE_FIX_TASK: { from: fromPages(PANEL), run: (message) => createNetworkFixTask(message.payload), fallback: '创建 fix 任务失败' },
}

// A message from a sender that may not send it is left unanswered, like one of an unknown type.
function handleRuntimeMessage(message, sender, sendResponse) {
  if (!message || typeof message !== 'object') return false
  if (message.type === 'TIDEWELL_COMMENTS_CONFIRMED') {
    if (fromPicker(sender)) void createCommentTask(sender, message.payload)
    return false
  }
  const handler = Object.hasOwn(MESSAGE_HANDLERS, message.type) ? MESSAGE_HANDLERS[message.type] : undefined
  if (!handler || !handler.from(sender)) return false
  Promise.resolve()
    .then(() => handler.run(message, sender))
    .then(
      (reply) => sendResponse(reply),
      (error) => sendResponse({ error: (error && error.message) || handler.fallback }),
    )
  // The reply comes later: keep the channel open.
  return true
}

chrome.runtime.onMessage.addListener(handleRuntimeMessage)
chrome.runtime.onInstalled.addListener(() => void installContextMenu())
chrome.runtime.onStartup.addListener(() => void installContextMenu())
chrome.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId === PICKER_MENU_ID) void startPickerFromMenu(tab)
})
