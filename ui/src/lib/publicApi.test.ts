import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeDesktop } from '../testing/fakeDesktop'
import {
  PublicApiRequestError,
  SERVICE_UNAVAILABLE_TEXT,
  checkPublicApiHealth,
  clearPublicApiTokenIfMatches,
  getCodexConnection,
  invalidResponseText,
  networkText,
  requestAccessToken,
  requestPublicApi,
  setPublicApiToken,
  timeoutText,
} from './publicApi'
import * as api from './publicApi'

interface Sent {
  url: string
  init: RequestInit
  at: number
  id: string
}

type Reply = { status: number; body?: string; headers?: Record<string, string> } | 'network' | 'hang'

const envelope = (code: string, message: string, retryable: boolean, requestId?: string) =>
  JSON.stringify({ error: { code, message, retryable, ...(requestId ? { requestId } : {}) } })

let sent: Sent[]

function serve(replies: Reply[]) {
  sent = []
  const queue = [...replies]
  vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
    const id = new Headers(init.headers).get('X-Request-Id') ?? ''
    sent.push({ url, init, at: Date.now(), id })
    const reply = queue.shift() ?? { status: 599 }
    if (reply === 'network') return Promise.reject(new TypeError('Failed to fetch'))
    if (reply === 'hang') {
      return new Promise((_resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
      })
    }
    return Promise.resolve(new Response(reply.body ?? '', { status: reply.status, headers: reply.headers }))
  })
}

// Runs the call to its end on fake time and answers how it settled.
async function settle<T>(p: Promise<T>): Promise<{ value?: T; error?: unknown }> {
  const outcome = p.then(
    (value) => ({ value }),
    (error: unknown) => ({ error }),
  )
  await vi.runAllTimersAsync()
  return outcome
}

beforeEach(async () => {
  vi.useFakeTimers({ now: new Date('2026-12-16T10:00:00Z') })
  vi.spyOn(Math, 'random').mockReturnValue(0.5)
  await setPublicApiToken('')
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('requestPublicApi retries', () => {
  const limited = { status: 429, body: envelope('RATE_LIMIT', '请求过于频繁', true) }
  const ok = { status: 200, body: '{"result":"done"}' }
  const t0 = new Date('2026-12-16T10:00:00Z').getTime()

  it.each([
    { name: 'two refusals then success waits 1.0-1.25 s then 2.0-2.25 s', replies: [limited, limited, ok], retry: true, calls: [0, 1125, 3250], outcome: 'ok' },
    { name: 'a third refusal fails with that answer', replies: [limited, limited, limited], retry: true, calls: [0, 1125, 3250], outcome: 'RATE_LIMIT' },
    { name: 'no retry unless asked', replies: [limited, ok], retry: false, calls: [0], outcome: 'RATE_LIMIT' },
    {
      name: 'Retry-After of 120 s passes the budget and fails at once',
      replies: [{ ...limited, headers: { 'Retry-After': '120' } }, ok],
      retry: true,
      calls: [0],
      outcome: 'RATE_LIMIT',
    },
    { name: 'Retry-After of 0 retries without delay', replies: [{ ...limited, headers: { 'Retry-After': '0' } }, ok], retry: true, calls: [0, 0], outcome: 'ok' },
    {
      name: 'Retry-After as an HTTP date waits until it',
      replies: [{ ...limited, headers: { 'Retry-After': 'Wed, 16 Dec 2026 10:00:05 GMT' } }, ok],
      retry: true,
      calls: [0, 5000],
      outcome: 'ok',
    },
    {
      name: 'a Retry-After date in the past counts as none',
      replies: [{ ...limited, headers: { 'Retry-After': 'Wed, 16 Dec 2026 09:00:00 GMT' } }, ok],
      retry: true,
      calls: [0, 1125],
      outcome: 'ok',
    },
    {
      name: 'retryable in the body but not a code of the list',
      replies: [{ status: 503, body: envelope('PRIVATE_SERVICE_UNAVAILABLE', '桌面服务不可用', true) }, ok],
      retry: true,
      calls: [0],
      outcome: 'PRIVATE_SERVICE_UNAVAILABLE',
    },
    {
      name: 'a listed code that the body does not call retryable',
      replies: [{ status: 503, body: envelope('UPSTREAM_UNAVAILABLE', '上游不可用', false) }, ok],
      retry: true,
      calls: [0],
      outcome: 'UPSTREAM_UNAVAILABLE',
    },
  ])('$name', async ({ replies, retry, calls, outcome }) => {
    serve(replies)
    const r = await settle(requestPublicApi('/v1/text/process', { method: 'POST', payload: { text: 'x' }, retryTransientErrors: retry }))
    expect(sent.map((s) => s.at - t0)).toEqual(calls)
    if (outcome === 'ok') {
      expect(r.value).toEqual({ result: 'done' })
    } else {
      expect(r.error).toBeInstanceOf(PublicApiRequestError)
      expect((r.error as PublicApiRequestError).code).toBe(outcome)
      expect((r.error as PublicApiRequestError).requestId).toBe(sent.at(-1)!.id)
    }
    // Every attempt carries a request id of its own.
    expect(new Set(sent.map((s) => s.id)).size).toBe(sent.length)
  })

  it('cuts a hanging attempt of a retried call at the 60 s deadline', async () => {
    serve(['hang'])
    const r = await settle(requestPublicApi('/v1/text/process', { method: 'POST', payload: {}, retryTransientErrors: true }))
    // The one attempt is aborted at the deadline: that is a time-out of the attempt.
    expect((r.error as Error).message).toBe(timeoutText(sent[0]!.id))
    expect(Date.now() - t0).toBe(60_000)
  })
})

describe('requestPublicApi failures', () => {
  it.each([
    {
      name: 'a success without a body',
      reply: { status: 200, body: '' } as Reply,
      text: (id: string) => invalidResponseText(id),
    },
    {
      name: 'a success that is not JSON',
      reply: { status: 200, body: '<html>' } as Reply,
      text: (id: string) => `Tidewell HTTP 服务响应格式无效（错误码：INVALID_RESPONSE，请求 ID：${id}）`,
    },
    {
      name: 'a 500 without a JSON body takes its status and the answer id',
      reply: { status: 500, body: 'oops', headers: { 'X-Request-Id': 'srv-1' } } as Reply,
      text: () => `${SERVICE_UNAVAILABLE_TEXT}（错误码：500，请求 ID：srv-1）`,
      fields: { code: '500', requestId: 'srv-1', status: 500, retryable: false },
    },
    {
      name: 'an envelope gives code, message and its own request id',
      reply: { status: 404, body: envelope('NOT_FOUND', '接口不存在', false, 'body-id'), headers: { 'X-Request-Id': 'srv-2' } } as Reply,
      text: () => '接口不存在（错误码：NOT_FOUND，请求 ID：body-id）',
      fields: { code: 'NOT_FOUND', requestId: 'body-id', status: 404, retryable: false },
    },
    {
      name: 'an envelope without message or id falls back to the sent id',
      reply: { status: 502, body: JSON.stringify({ error: { code: 'UPSTREAM_ERROR', retryable: true } }) } as Reply,
      text: (id: string) => `${SERVICE_UNAVAILABLE_TEXT}（错误码：UPSTREAM_ERROR，请求 ID：${id}）`,
      fields: { code: 'UPSTREAM_ERROR', status: 502, retryable: true },
    },
    { name: 'the network fails', reply: 'network' as Reply, text: (id: string) => networkText(id) },
    { name: 'the attempt outlives its time limit', reply: 'hang' as Reply, text: (id: string) => timeoutText(id) },
  ])('$name', async ({ reply, text, fields }) => {
    serve([reply])
    const r = await settle(requestPublicApi('/v1/codex/workspaces', { timeoutMs: 2_000 }))
    expect(sent).toHaveLength(1)
    expect((r.error as Error).message).toBe(text(sent[0]!.id))
    if (fields) expect(r.error).toMatchObject({ name: 'PublicApiRequestError', ...fields })
  })

  it('refuses a success whose record does not fit', async () => {
    serve([{ status: 200, body: JSON.stringify({ state: 'connected', connected: 'yes' }) }])
    const r = await settle(getCodexConnection())
    expect((r.error as Error).message).toBe(invalidResponseText(sent[0]!.id))
  })

  // Each route reads its answer through its own shape: a body of another route's shape is refused.
  const aggregate = { projects: [], tasks: [], sessions: [] }
  const app = { id: 'app_1', name: 'a', accessType: 'local', serviceStatus: 'running' }
  it.each<[string, () => Promise<unknown>, unknown, unknown]>([
    ['the workspace query', () => api.queryTaskWorkspace('p1'), aggregate, [aggregate]],
    ['a task action', () => api.queueTask('t1'), aggregate, { ok: true }],
    ['a project update', () => api.updateProject('p1', { name: 'n', workspacePath: '/w', basePrompt: '' }), aggregate, { projects: {} }],
    ['task creation', () => api.createTask({ title: 't' }), { ...aggregate, createdTaskId: 't1' }, { ...aggregate, createdTaskId: 1 }],
    ['the my-app list', () => api.listMyApps(), [app], app],
    ['a my-app start', () => api.startMyApp('app_1'), app, { ok: true }],
    ['a my-app deletion', () => api.deleteMyApp('app_1'), { ok: true }, app],
    ['the Codex workspaces', () => api.listCodexWorkspaces(), [{ cwd: '/w' }], { cwd: '/w' }],
    ['the Codex thread search', () => api.searchCodexThreads({}), [{ id: 't' }], [{ id: 1 }]],
    ['thread messages', () => api.readCodexThreadMessages('t'), { messages: [], range: null }, { messages: null }],
    ['the token list', () => api.listAccessTokens(), [], [{ id: 'token_1' }]],
    ['text processing', () => api.processText({ modelId: 'm', mode: 'polish', text: 'x', audioDurationMs: 0, dictionary: [], contextApp: '', styleInstruction: '' }), { processedText: 'y' }, { text: 'y' }],
    ['the API description', () => api.getOpenApiDescription(), { paths: {} }, { openapi: '3.1.0' }],
  ])('%s accepts its own shape and refuses another', async (_, call, good, bad) => {
    serve([{ status: 200, body: JSON.stringify(good) }, { status: 200, body: JSON.stringify(bad) }])
    expect((await settle(call())).error).toBeUndefined()
    const r = await settle(call())
    expect((r.error as Error).message).toBe(invalidResponseText(sent[1]!.id))
  })

  it('times out the Codex status after 1.5 s', async () => {
    serve(['hang'])
    const t = Date.now()
    const r = await settle(getCodexConnection())
    expect(Date.now() - t).toBe(1_500)
    expect((r.error as Error).message).toBe(timeoutText(sent[0]!.id))
  })
})

describe('request headers and the token', () => {
  it('sends the id, the bearer token and a JSON body, never from a cache', async () => {
    await setPublicApiToken('  tok-1  ')
    serve([{ status: 200, body: '{}' }, { status: 200, body: '{}' }])
    await settle(requestPublicApi('/v1/tasks', { method: 'POST', payload: { title: '修复' } }))
    await settle(requestPublicApi('/v1/codex/workspaces'))
    const [post, get] = sent.map((s) => ({ ...s, headers: new Headers(s.init.headers) }))
    expect(post!.url).toBe('http://127.0.0.1:18080/v1/tasks')
    expect(post!.headers.get('Authorization')).toBe('Bearer tok-1')
    expect(post!.headers.get('Content-Type')).toBe('application/json')
    expect(post!.headers.get('Accept')).toBe('application/json')
    expect(post!.init.body).toBe('{"title":"修复"}')
    expect(post!.init.cache).toBe('no-store')
    expect(get!.headers.get('Content-Type')).toBeNull()
    expect(get!.init.body).toBeUndefined()
  })

  it('a 401 in the desktop clears only the token that was sent', async () => {
    let stored = 'old-token'
    const desktop = installFakeDesktop({
      get_public_api_token: () => stored,
      clear_public_api_token_if_matches: ({ expectedToken }) => {
        const matched = expectedToken === stored
        if (matched) stored = ''
        return matched
      },
    })
    try {
      serve([])
      vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
        sent.push({ url, init, at: Date.now(), id: '' })
        stored = 'new-token' // replaced while the request was on its way
        return Promise.resolve(new Response(envelope('UNAUTHORIZED', '授权码无效。', false), { status: 401 }))
      })
      const r = await settle(requestPublicApi('/v1/projects'))
      expect((r.error as PublicApiRequestError).code).toBe('UNAUTHORIZED')
      expect(desktop.calls.filter((c) => c.name === 'clear_public_api_token_if_matches')).toEqual([
        { name: 'clear_public_api_token_if_matches', args: { expectedToken: 'old-token' } },
      ])
      expect(stored).toBe('new-token')
      expect(sent).toHaveLength(1)
    } finally {
      desktop.uninstall()
    }
  })

  // In the browser the page itself holds the token; a 401 may arrive after the page has already
  // obtained a new one, and only the token that request carried may be cleared.
  it.each([
    { name: 'clears the token the refused request carried', replacement: null, after: null },
    { name: 'keeps a token obtained while the refused request was on its way', replacement: 'new-token', after: 'Bearer new-token' },
  ])('a 401 in the browser $name', async ({ replacement, after }) => {
    await setPublicApiToken('old-token')
    serve([])
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      sent.push({ url, init, at: Date.now(), id: '' })
      if (sent.length === 1) {
        if (replacement) await setPublicApiToken(replacement)
        return new Response(envelope('UNAUTHORIZED', '授权码无效。', false), { status: 401 })
      }
      return new Response('{}', { status: 200 })
    })
    const r = await settle(requestPublicApi('/v1/projects'))
    expect((r.error as PublicApiRequestError).code).toBe('UNAUTHORIZED')
    expect(new Headers(sent[0]!.init.headers).get('Authorization')).toBe('Bearer old-token')
    await settle(requestPublicApi('/v1/projects'))
    expect(new Headers(sent[1]!.init.headers).get('Authorization')).toBe(after)
  })

  it('clearing a token in the browser answers whether it was the one held', async () => {
    await setPublicApiToken('held')
    expect(await clearPublicApiTokenIfMatches('other')).toBe(false)
    expect(await api.getPublicApiToken()).toBe('held')
    expect(await clearPublicApiTokenIfMatches('held')).toBe(true)
    expect(await api.getPublicApiToken()).toBe('')
  })

  it('a refused token read fails the call before any request', async () => {
    const refusal = '当前窗口无权访问公共 API Token（错误码：PUBLIC_API_TOKEN_FORBIDDEN）'
    const desktop = installFakeDesktop({
      get_public_api_token: () => {
        throw refusal
      },
    })
    try {
      serve([{ status: 200, body: '{}' }])
      const r = await settle(requestPublicApi('/v1/projects'))
      expect(r.error).toBe(refusal)
      expect(sent).toHaveLength(0)
    } finally {
      desktop.uninstall()
    }
  })
})

describe('health and access tokens', () => {
  it.each([
    { body: '{"ok":true,"name":"tidewell-ai-api"}', status: 200, healthy: true },
    { body: '{"ok":true,"name":"other-service"}', status: 200, healthy: false },
    { body: '{"ok":false,"name":"tidewell-ai-api"}', status: 200, healthy: false },
    { body: '{"ok":true,"name":"tidewell-ai-api"}', status: 503, healthy: false },
    { body: 'up', status: 200, healthy: false },
  ])('health $body ($status) → $healthy', async ({ body, status, healthy }) => {
    serve([{ status, body }])
    const r = await settle(checkPublicApiHealth())
    expect(r.value).toBe(healthy)
  })

  it.each([
    { answer: { status: 'approved', accessToken: 'tw-token' }, stored: 'tw-token' },
    { answer: { status: 'rejected', accessToken: 'tw-token' }, stored: '' },
    { answer: { status: 'approved', accessToken: '  ' }, stored: '' },
  ])('an access-token answer $answer.status keeps "$stored"', async ({ answer, stored }) => {
    serve([{ status: 200, body: JSON.stringify(answer) }, { status: 200, body: '{}' }])
    const r = await settle(requestAccessToken('插件', null))
    if (stored) expect(r.value).toMatchObject(answer)
    else expect((r.error as Error).message).toBe('授权码申请未通过。')
    await settle(requestPublicApi('/v1/projects'))
    expect(new Headers(sent[1]!.init.headers).get('Authorization')).toBe(stored ? `Bearer ${stored}` : null)
  })
})
