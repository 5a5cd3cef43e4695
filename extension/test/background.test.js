import http from 'node:http'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { loadScript } from './load.js'

// A loopback stand-in of the service: each test sets what the routes answer and reads what
// arrived. The background addresses the product port; its fetch is pointed here instead.
let server
let base
let routes
let seen

beforeAll(async () => {
  server = http.createServer((req, res) => {
    let body = ''
    req.on('data', (chunk) => (body += chunk))
    req.on('end', () => {
      const record = { method: req.method, url: req.url, headers: req.headers, body: body ? JSON.parse(body) : undefined }
      seen.push(record)
      const route = routes[`${req.method} ${req.url}`]
      const answer = route ? route(record) : { status: 404, body: { error: { code: 'NOT_FOUND', message: '没有这个路由' } } }
      if (answer.hang) return
      res.writeHead(answer.status ?? 200, { 'Content-Type': 'application/json', ...(answer.headers ?? {}) })
      res.end(answer.raw ?? (answer.body === undefined ? '' : JSON.stringify(answer.body)))
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  base = `http://127.0.0.1:${server.address().port}`
})

afterAll(async () => {
  server.closeAllConnections()
  await new Promise((resolve) => server.close(resolve))
})

const EXTENSION_ID = 'abcdefghijklmnopabcdefghijklmnop'
const EXTENSION_ORIGIN = `chrome-extension://${EXTENSION_ID}`
// The senders the browser names: the extension's popup and panel (the panel is a frame of the
// developer tools, without a tab), the picker in a page's top frame, and others.
const SENDERS = {
  popup: { id: EXTENSION_ID, url: `${EXTENSION_ORIGIN}/popup.html`, origin: EXTENSION_ORIGIN, frameId: 0 },
  popupInTab: { id: EXTENSION_ID, url: `${EXTENSION_ORIGIN}/popup.html`, origin: EXTENSION_ORIGIN, frameId: 0, tab: { id: 4, windowId: 3 } },
  panel: { id: EXTENSION_ID, url: `${EXTENSION_ORIGIN}/networkPanel.html`, origin: EXTENSION_ORIGIN, frameId: 2 },
  picker: { id: EXTENSION_ID, url: 'https://shop.example/cart', origin: 'https://shop.example', frameId: 0, tab: { id: 7, windowId: 3 } },
  pickerInSubframe: { id: EXTENSION_ID, url: 'https://ads.example/x', origin: 'https://ads.example', frameId: 5, tab: { id: 7, windowId: 3 } },
  editorFrame: { id: EXTENSION_ID, url: `${EXTENSION_ORIGIN}/commentEditor.html#n`, origin: EXTENSION_ORIGIN, frameId: 6, tab: { id: 7, windowId: 3 } },
  popupOfAnother: { id: 'other', url: 'chrome-extension://other/popup.html', origin: 'chrome-extension://other', frameId: 0 },
  pageAtLookalike: { id: EXTENSION_ID, url: `https://evil.example/${EXTENSION_ORIGIN}/popup.html`, frameId: 0, tab: { id: 7, windowId: 3 } },
}

function fakeChrome(stored = {}) {
  const storage = { ...stored }
  const listeners = { message: [], installed: [], startup: [], menu: [] }
  const tabMessages = []
  const chrome = {
    storage: {
      local: {
        get: async (keys) => Object.fromEntries(keys.filter((k) => k in storage).map((k) => [k, storage[k]])),
        set: async (values) => Object.assign(storage, values),
      },
    },
    runtime: {
      id: EXTENSION_ID,
      getURL: (file) => `${EXTENSION_ORIGIN}/${file}`,
      onMessage: { addListener: (f) => listeners.message.push(f) },
      onInstalled: { addListener: (f) => listeners.installed.push(f) },
      onStartup: { addListener: (f) => listeners.startup.push(f) },
    },
    contextMenus: { removeAll: async () => {}, create: () => {}, onClicked: { addListener: (f) => listeners.menu.push(f) } },
    tabs: {
      sendMessage: async (tabId, message) => {
        tabMessages.push({ tabId, ...message })
      },
      captureVisibleTab: async () => 'data:image/png;base64,AAAA',
    },
    scripting: { executeScript: async () => [] },
  }
  return { chrome, storage, listeners, tabMessages }
}

function loadBackground(stored, { fetchTo } = {}) {
  const fake = fakeChrome(stored)
  const target = () => fetchTo ?? base
  const context = loadScript('background.js', {
    chrome: fake.chrome,
    fetch: (url, init) => fetch(String(url).replace('http://127.0.0.1:18080', target()), init),
  })
  // Compression needs a browser canvas; the real one runs in the extension's own test.
  context.compressViewportScreenshot = async () => `data:image/webp;base64,${'A'.repeat(16)}`
  const send = (message, sender = message.type === 'TIDEWELL_CREATE_FIX_TASK' ? SENDERS.panel : SENDERS.popup) =>
    new Promise((resolve) => {
      const open = fake.listeners.message[0](message, sender, resolve)
      if (!open) resolve(undefined)
    })
  return { ...fake, context, send }
}

const TOKEN = { quorlinkAccessToken: 'tok-1' }
const envelope = (status, error, headers) => () => ({ status, body: { error }, headers })

beforeEach(() => {
  routes = {}
  seen = []
})

describe('service client', () => {
  it('sends the fixed headers, the token and the payload as JSON', async () => {
    const bg = loadBackground(TOKEN)
    routes['POST /v1/task-workspace/query'] = () => ({ body: { projects: [{ id: 'p1', name: 'A', workspacePath: '/w' }] } })
    expect(await bg.send({ type: 'QUORLINK_LIST_PROJECTS' })).toEqual([{ id: 'p1', name: 'A', workspacePath: '/w' }])
    const [request] = seen
    expect(request.headers.accept).toBe('application/json')
    expect(request.headers['x-tidewell-client-origin']).toBe('chrome-extension://tidewell')
    expect(request.headers['x-request-id']).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    expect(request.headers.authorization).toBe('Bearer tok-1')
    expect(request.headers['content-type']).toBe('application/json')
    expect(request.body).toEqual({})
  })

  it.each([
    ['header id wins over the body id', { 'X-Request-ID': 'hdr-1' }, { code: 'UNAUTHORIZED', message: '授权码无效', requestId: 'body-1' }, '授权码无效（UNAUTHORIZED，请求 ID：hdr-1）'],
    ['body id when no header', {}, { code: 'UNAUTHORIZED', message: '授权码无效', requestId: 'body-1' }, '授权码无效（UNAUTHORIZED，请求 ID：body-1）'],
    ['code only', {}, { code: 'UNAUTHORIZED', message: '授权码无效' }, '授权码无效（UNAUTHORIZED）'],
    ['neither code nor id', {}, { message: '授权码无效' }, '授权码无效'],
    ['no message', {}, { code: 'X' }, 'tidewell 请求失败（401）（X）'],
  ])('error reply: %s', async (_name, headers, error, expected) => {
    const bg = loadBackground(TOKEN)
    routes['GET /v1/access-tokens/verify'] = envelope(401, error, headers)
    expect(await bg.send({ type: 'QUORLINK_VERIFY_ACCESS_TOKEN' })).toEqual({ error: expected })
  })

  it('a service that is not there and one that never answers fail with their own texts', async () => {
    const closed = http.createServer()
    await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve))
    const port = closed.address().port
    await new Promise((resolve) => closed.close(resolve))
    const absent = loadBackground(TOKEN, { fetchTo: `http://127.0.0.1:${port}` })
    expect(await absent.send({ type: 'QUORLINK_CHECK_HEALTH' })).toEqual({ error: '无法连接 tidewell，请先打开应用后重试。' })

    routes['GET /health'] = () => ({ hang: true })
    const bg = loadBackground(TOKEN)
    expect(await bg.send({ type: 'QUORLINK_CHECK_HEALTH' })).toEqual({ error: 'tidewell 服务请求超时，请确认应用已打开。' })
  })
})

describe('settings and token', () => {
  it('saves both keys trimmed and reads them back', async () => {
    const bg = loadBackground()
    expect(await bg.send({ type: 'QUORLINK_GET_SETTINGS' })).toEqual({ accessToken: '', projectId: '' })
    expect(await bg.send({ type: 'QUORLINK_SAVE_SETTINGS', payload: { accessToken: '  t  ' } })).toEqual({ ok: true })
    expect(bg.storage).toEqual({ quorlinkAccessToken: 't', quorlinkProjectId: '' })
    expect(await bg.send({ type: 'OTHER' })).toBeUndefined()
  })

  it.each([
    ['approved', { status: 'approved', accessToken: 'new-tok', expiresAt: null }, null],
    ['rejected', { status: 'rejected', accessToken: '', expiresAt: null }, '授权申请未通过，请在 tidewell 中确认授权。'],
    ['approved without token', { status: 'approved', accessToken: '', expiresAt: null }, '授权申请未通过，请在 tidewell 中确认授权。'],
  ])('token request %s', async (_name, reply, failure) => {
    const bg = loadBackground({ quorlinkProjectId: 'keep' })
    routes['POST /v1/access-tokens/request'] = () => ({ body: reply })
    const answer = await bg.send({ type: 'QUORLINK_REQUEST_ACCESS_TOKEN' })
    expect(seen[0].body).toEqual({ name: 'tidewell', expiresAt: null })
    expect(seen[0].headers.authorization).toBeUndefined()
    if (failure) {
      expect(answer).toEqual({ error: failure })
      expect(bg.storage.quorlinkAccessToken).toBeUndefined()
    } else {
      expect(answer).toEqual(reply)
      expect(bg.storage).toEqual({ quorlinkAccessToken: 'new-tok', quorlinkProjectId: 'keep' })
    }
  })

  it.each(['QUORLINK_VERIFY_ACCESS_TOKEN', 'QUORLINK_LIST_PROJECTS'])('%s without a token asks for one', async (type) => {
    const bg = loadBackground()
    expect(await bg.send({ type })).toEqual({ error: '请先在插件中获取并保存应用授权码。' })
    expect(seen).toEqual([])
  })
})

const TWO_COMMENTS = {
  markdown: ['# Browser comments:', '', '## User Comment 1', 'Saved marker screenshot: pending capture by this extension', 'Comment:', 'a', '',
    '## User Comment 2', 'Saved marker screenshot: pending capture by this extension', 'Comment:', 'b', ''].join('\n'),
  comments: [{ id: 1, comment: ' 按钮错位 ', info: {} }, { id: 2, comment: '', info: {} }],
}
const TAB = SENDERS.picker

async function confirmComments(bg, payload = TWO_COMMENTS) {
  await bg.send({ type: 'TIDEWELL_COMMENTS_CONFIRMED', payload }, TAB)
  const deadline = Date.now() + 10_000
  while (Date.now() < deadline) {
    const last = bg.tabMessages.at(-1)
    if (last && (last.type === 'QUORLINK_TASK_CREATED' || last.type === 'TIDEWELL_REPORT_FAILED')) return last
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
  throw new Error('the comment task never ended')
}

describe('comment task', () => {
  it('goes to the only project, stores it, and attaches one screenshot per comment', async () => {
    const bg = loadBackground(TOKEN)
    routes['POST /v1/task-workspace/query'] = () => ({ body: { projects: [{ id: 'only', name: 'A', workspacePath: '/w' }] } })
    routes['POST /v1/tasks'] = () => ({ body: { createdTaskId: 'task-9', projects: [], tasks: [], sessions: [] } })
    const outcome = await confirmComments(bg)
    expect(outcome).toEqual({ tabId: 7, type: 'QUORLINK_TASK_CREATED', payload: { createdTaskId: 'task-9', title: '按钮错位' } })
    expect(bg.storage.quorlinkProjectId).toBe('only')
    expect(bg.tabMessages.map((m) => m.type)).toEqual([
      'TIDEWELL_PREPARE_COMMENT_SCREENSHOT', 'TIDEWELL_PREPARE_COMMENT_SCREENSHOT', 'TIDEWELL_RESTORE_ANNOTATIONS', 'QUORLINK_TASK_CREATED',
    ])
    const task = seen.find((r) => r.url === '/v1/tasks').body
    expect(task.projectId).toBe('only')
    expect(task.prompt).toContain('Saved marker screenshot: attached as task attachment for Comment 1\n')
    expect(task.prompt).toContain('Saved marker screenshot: attached as task attachment for Comment 2\n')
    expect(task.attachments.map((a) => [a.id, a.name, a.mimeType])).toEqual([
      ['comment-1', 'browser-comment-1.webp', 'image/webp'],
      ['comment-2', 'browser-comment-2.webp', 'image/webp'],
    ])
  })

  it.each([
    ['two projects', { projects: [{ id: 'a' }, { id: 'b' }] }, '检测到多个任务项目，请先在插件弹窗中选择目标项目。'],
    ['no project', { projects: [] }, 'tidewell 中还没有任务项目，请先在任务管理页面创建项目。'],
  ])('with %s the page is told why', async (_name, reply, reason) => {
    const bg = loadBackground(TOKEN)
    routes['POST /v1/task-workspace/query'] = () => ({ body: reply })
    expect(await confirmComments(bg)).toEqual({ tabId: 7, type: 'TIDEWELL_REPORT_FAILED', reason })
    expect(bg.storage.quorlinkProjectId).toBeUndefined()
  })

  it('is created again without attachments when the service refuses them', async () => {
    const bg = loadBackground({ ...TOKEN, quorlinkProjectId: 'p' })
    let calls = 0
    routes['POST /v1/tasks'] = ({ body }) =>
      ++calls === 1 ? { status: 422, body: { error: { code: 'VALIDATION_ERROR', message: 'attachments' } } } : { body: { createdTaskId: 't2' } }
    expect((await confirmComments(bg)).type).toBe('QUORLINK_TASK_CREATED')
    const tasks = seen.filter((r) => r.url === '/v1/tasks').map((r) => r.body)
    expect(tasks).toHaveLength(2)
    expect(tasks[0].attachments).toHaveLength(2)
    expect(tasks[1].attachments).toBeUndefined()
    expect(tasks[1].prompt.split('\n').filter((l) => l.startsWith('Saved marker screenshot'))).toEqual([
      'Saved marker screenshot: not attached because current tidewell does not accept task attachments',
      'Saved marker screenshot: not attached because current tidewell does not accept task attachments',
    ])
  })

  it('without a token tells the page to get one', async () => {
    const bg = loadBackground()
    expect((await confirmComments(bg)).reason).toBe('请先在插件弹窗中获取应用授权码。')
  })
})

describe('screenshot outcomes', () => {
  const bg = loadBackground()
  const placeholder = 'Saved marker screenshot: pending capture by this extension'
  const shot = (id, ok = true) => ({ id, screenshot: ok ? `data:image/webp;base64,${id}` : '' })
  it.each([
    [
      'six comments',
      [1, 2, 3, 4, 5, 6].map((id) => shot(id)),
      ['attached as task attachment for Comment 1', 'attached as task attachment for Comment 2', 'attached as task attachment for Comment 3',
        'attached as task attachment for Comment 4', 'omitted because task attachment limit is 4', 'omitted because task attachment limit is 4'],
      ['comment-1', 'comment-2', 'comment-3', 'comment-4'],
    ],
    [
      'comment 2 of 3 too large',
      [shot(1), shot(2, false), shot(3)],
      ['attached as task attachment for Comment 1', 'capture failed or image too large by this extension', 'attached as task attachment for Comment 3'],
      ['comment-1', 'comment-3'],
    ],
  ])('%s', (_name, shots, lines, ids) => {
    const markdown = shots.map((_, i) => `## User Comment ${i + 1}\n${placeholder}`).join('\n')
    const marked = bg.context.markScreenshotsAsAttachments(markdown, shots)
    expect(marked.split('\n').filter((l) => l.startsWith('Saved marker screenshot: ')).map((l) => l.slice(25))).toEqual(lines)
    expect(bg.context.buildTaskAttachments(shots).map((a) => a.id)).toEqual(ids)
  })

  it('names a JPEG screenshot after its type', () => {
    expect(bg.context.buildTaskAttachments([{ screenshot: 'data:image/jpeg;base64,x' }])).toEqual([
      { id: 'comment-1', name: 'browser-comment-1.jpg', mimeType: 'image/jpeg', dataUrl: 'data:image/jpeg;base64,x' },
    ])
  })
})

describe('fix task', () => {
  it.each([
    ['no project', { projectId: ' ', markdown: 'x' }, { error: '请先在 DevTools 面板中选择任务项目。' }],
    ['no text', { projectId: 'p', markdown: '  ' }, { error: '缺少请求和响应内容，无法创建 fix 任务。' }],
    ['default title', { projectId: ' p ', markdown: ' body ' }, { createdTaskId: 't', title: 'fix：排查浏览器接口请求' }],
    ['long title cut to 200', { projectId: 'p', title: 'x'.repeat(250), markdown: 'b' }, { createdTaskId: 't', title: 'x'.repeat(200) }],
  ])('%s', async (_name, payload, expected) => {
    const bg = loadBackground(TOKEN)
    routes['POST /v1/tasks'] = () => ({ body: { createdTaskId: 't' } })
    expect(await bg.send({ type: 'TIDEWELL_CREATE_FIX_TASK', payload })).toEqual(expected)
    if (!expected.error) expect(seen[0].body).toEqual({ projectId: 'p', title: expected.title, prompt: payload.markdown.trim() })
  })

  it('a reply without a task id is a failure', async () => {
    const bg = loadBackground(TOKEN)
    routes['POST /v1/tasks'] = () => ({ body: {} })
    expect(await bg.send({ type: 'TIDEWELL_CREATE_FIX_TASK', payload: { projectId: 'p', markdown: 'm' } })).toEqual({
      error: 'tidewell 没有返回创建的任务 ID。',
    })
  })
})

describe('senders', () => {
  // Which senders each message is answered for; every other sender gets no answer at all.
  const ANSWERED = {
    QUORLINK_GET_SETTINGS: ['popup', 'popupInTab', 'panel'],
    QUORLINK_SAVE_SETTINGS: ['popup', 'popupInTab', 'panel'],
    QUORLINK_CHECK_HEALTH: ['popup', 'popupInTab'],
    QUORLINK_REQUEST_ACCESS_TOKEN: ['popup', 'popupInTab'],
    QUORLINK_VERIFY_ACCESS_TOKEN: ['popup', 'popupInTab'],
    QUORLINK_LIST_PROJECTS: ['popup', 'popupInTab', 'panel'],
    TIDEWELL_CREATE_FIX_TASK: ['panel'],
  }
  const cases = Object.entries(ANSWERED).flatMap(([type, answered]) =>
    Object.keys(SENDERS).map((sender) => [type, sender, answered.includes(sender)]),
  )

  it.each(cases)('%s from %s answered: %s', async (type, senderName, answered) => {
    const bg = loadBackground({ ...TOKEN, quorlinkProjectId: 'p' })
    routes['GET /health'] = () => ({ body: { ok: true, name: 'tidewell-ai-api' } })
    routes['POST /v1/access-tokens/request'] = () => ({ body: { status: 'approved', accessToken: 'tok-2', expiresAt: null } })
    routes['GET /v1/access-tokens/verify'] = () => ({ body: { ok: true, clientId: 'c' } })
    routes['POST /v1/task-workspace/query'] = () => ({ body: { projects: [] } })
    routes['POST /v1/tasks'] = () => ({ body: { createdTaskId: 't' } })
    const payload = type === 'TIDEWELL_CREATE_FIX_TASK' ? { projectId: 'p', markdown: 'm' } : { accessToken: 'evil', projectId: 'evil' }
    const reply = await bg.send({ type, payload }, SENDERS[senderName])
    if (answered) {
      expect(reply).toBeDefined()
      expect(reply.error).toBeUndefined()
    } else {
      expect(reply).toBeUndefined()
      expect(seen).toEqual([])
      expect(bg.storage).toEqual({ ...TOKEN, quorlinkProjectId: 'p' })
    }
  })

  // (A page whose address merely holds the extension's is a page like any other: its picker counts.)
  it.each(Object.keys(SENDERS).filter((name) => name !== 'picker' && name !== 'pageAtLookalike'))('a comment task from %s is not created', async (senderName) => {
    const bg = loadBackground({ ...TOKEN, quorlinkProjectId: 'p' })
    routes['POST /v1/tasks'] = () => ({ body: { createdTaskId: 't' } })
    expect(await bg.send({ type: 'TIDEWELL_COMMENTS_CONFIRMED', payload: TWO_COMMENTS }, SENDERS[senderName])).toBeUndefined()
    // The picker's own task, sent after it, is the only one that arrives.
    expect((await confirmComments(bg)).type).toBe('QUORLINK_TASK_CREATED')
    expect(seen.filter((r) => r.url === '/v1/tasks')).toHaveLength(1)
    expect(bg.tabMessages.filter((m) => m.type === 'QUORLINK_TASK_CREATED')).toHaveLength(1)
  })
})
