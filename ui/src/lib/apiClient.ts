// The one client of the public HTTP API: request ids, the bearer token, a time limit per attempt,
// a bounded retry of transient refusals within one overall budget, and one error format. The
// routes live in one module per group (api/), each with the shapes of its answers.

import { invokeDesktop, isDesktopMode } from './desktop'
import { DecodeError, bool, isPlainObject, record, text, unknownValue, type Decoder } from './decode'

export const API_BASE_URL = 'http://127.0.0.1:18080'
export const DEFAULT_TIMEOUT_MS = 65_000
export const HEALTH_TIMEOUT_MS = 1_200
export const RETRY_BUDGET_MS = 60_000
export const MAX_RETRIES = 2
export const RETRY_DELAYS_MS = [1_000, 2_000] as const
export const RETRY_JITTER_MS = 250
export const RETRYABLE_CODES: ReadonlySet<string> = new Set([
  'RATE_LIMIT',
  'CONCURRENCY_LIMIT',
  'UPSTREAM_UNAVAILABLE',
  'QUOTA_STORE_UNAVAILABLE',
  'UPSTREAM_TIMEOUT',
])
export const SERVICE_NAME = 'tidewell-ai-api'

export const SERVICE_UNAVAILABLE_TEXT = 'Tidewell HTTP 服务暂时不可用，请稍后重试。'
export const ACCESS_TOKEN_REFUSED_TEXT = '授权码申请未通过。'
export const BUDGET_EXCEEDED_TEXT = 'Tidewell HTTP 服务请求超过 60 秒总时限。'
export const timeoutText = (id: string) => `Tidewell HTTP 服务请求超时（请求 ID：${id}）`
export const networkText = (id: string) => `${SERVICE_UNAVAILABLE_TEXT}（请求 ID：${id}）`
export const invalidResponseText = (id: string) =>
  `Tidewell HTTP 服务响应格式无效（错误码：INVALID_RESPONSE，请求 ID：${id}）`

export class PublicApiRequestError extends Error {
  constructor(
    readonly serviceMessage: string,
    readonly code: string,
    readonly requestId: string,
    readonly status: number,
    readonly retryable: boolean,
  ) {
    super(`${serviceMessage}（错误码：${code}，请求 ID：${requestId}）`)
    this.name = 'PublicApiRequestError'
  }
}

export function newRequestId(): string {
  const c = globalThis.crypto
  if (c && typeof c.randomUUID === 'function') return c.randomUUID()
  if (c && typeof c.getRandomValues === 'function') {
    const bytes = c.getRandomValues(new Uint8Array(16))
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
  }
  return `request-${Date.now()}-${Math.floor(Math.random() * 0xffffffff).toString(16)}`
}

// ---------------------------------------------------------------- the App access token

let browserToken = ''

export async function getPublicApiToken(): Promise<string> {
  if (!isDesktopMode()) return browserToken
  const token = await invokeDesktop('get_public_api_token')
  return typeof token === 'string' ? token.trim() : ''
}

export async function setPublicApiToken(token: string): Promise<void> {
  const trimmed = token.trim()
  if (!isDesktopMode()) {
    browserToken = trimmed
    return
  }
  await invokeDesktop('set_public_api_token', { token: trimmed })
}

export async function clearPublicApiTokenIfMatches(expectedToken: string): Promise<boolean> {
  // A late 401 for a token already replaced must not erase the one the page holds now.
  if (!isDesktopMode()) {
    if (browserToken !== expectedToken) return false
    browserToken = ''
    return true
  }
  return (await invokeDesktop('clear_public_api_token_if_matches', { expectedToken })) === true
}

export async function hasPublicApiToken(): Promise<boolean> {
  return (await getPublicApiToken()) !== ''
}

// ---------------------------------------------------------------- requests

export interface RequestOptions<T = unknown> {
  method?: 'GET' | 'POST'
  payload?: unknown
  timeoutMs?: number
  retryTransientErrors?: boolean
  // Checks the success body; a body that does not fit counts as an invalid answer.
  decode?: Decoder<T>
}

interface Answer {
  status: number
  ok: boolean
  json: unknown
  hasJson: boolean
  headers: Headers
  requestId: string
  tokenSent: string
}

async function attempt(path: string, options: Pick<RequestOptions, 'method' | 'payload'>, timeLeftMs: number): Promise<Answer> {
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), Math.max(0, timeLeftMs))
  const requestId = newRequestId()
  try {
    const token = await getPublicApiToken()
    const headers: Record<string, string> = { Accept: 'application/json', 'X-Request-Id': requestId }
    const hasBody = options.payload !== undefined
    if (hasBody) headers['Content-Type'] = 'application/json'
    if (token) headers.Authorization = `Bearer ${token}`
    let response: Response
    let body: string
    try {
      response = await fetch(`${API_BASE_URL}${path}`, {
        method: options.method ?? 'GET',
        headers,
        body: hasBody ? JSON.stringify(options.payload) : undefined,
        cache: 'no-store',
        signal: controller.signal,
      })
      body = await response.text()
    } catch (e) {
      if (controller.signal.aborted) throw new Error(timeoutText(requestId))
      if (e instanceof TypeError) throw new Error(networkText(requestId))
      throw e
    }
    let json: unknown = undefined
    let hasJson = false
    if (body.trim() !== '') {
      try {
        json = JSON.parse(body)
        hasJson = true
      } catch {
        hasJson = false
      }
    }
    return { status: response.status, ok: response.ok, json, hasJson, headers: response.headers, requestId, tokenSent: token }
  } finally {
    clearTimeout(timer)
  }
}

function retryAfterMs(header: string | null, now: number): number | undefined {
  if (header === null) return undefined
  const value = header.trim()
  if (value === '') return undefined
  if (/^\d+(\.\d+)?$/.test(value)) return Number(value) * 1000
  const at = Date.parse(value)
  if (Number.isNaN(at) || at <= now) return undefined
  return at - now
}

function requestError(answer: Answer): PublicApiRequestError {
  const error = isPlainObject(answer.json) && isPlainObject(answer.json.error) ? answer.json.error : {}
  const code = typeof error.code === 'string' && error.code !== '' ? error.code : String(answer.status)
  const message = typeof error.message === 'string' && error.message !== '' ? error.message : SERVICE_UNAVAILABLE_TEXT
  const requestId =
    typeof error.requestId === 'string' && error.requestId !== ''
      ? error.requestId
      : answer.headers.get('X-Request-Id') || answer.requestId
  return new PublicApiRequestError(message, code, requestId, answer.status, error.retryable === true)
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

// Without a decoder the answer stays unknown: a caller that reads it must say what it expects.
export function requestPublicApi<T>(path: string, options: RequestOptions<T> & { decode: Decoder<T> }): Promise<T>
export function requestPublicApi(path: string, options?: RequestOptions<unknown>): Promise<unknown>
export async function requestPublicApi<T>(path: string, options: RequestOptions<T> = {}): Promise<T | unknown> {
  const decode: Decoder<T | unknown> = options.decode ?? unknownValue
  const budget = options.retryTransientErrors ? RETRY_BUDGET_MS : (options.timeoutMs ?? DEFAULT_TIMEOUT_MS)
  const deadline = Date.now() + budget
  let retries = 0
  while (Date.now() < deadline) {
    const answer = await attempt(path, options, deadline - Date.now())
    if (answer.ok) {
      if (!answer.hasJson) throw new Error(invalidResponseText(answer.requestId))
      try {
        return decode(answer.json)
      } catch (e) {
        if (e instanceof DecodeError) throw new Error(invalidResponseText(answer.requestId))
        throw e
      }
    }
    if (answer.status === 401 && answer.tokenSent !== '') await clearPublicApiTokenIfMatches(answer.tokenSent)
    const error = requestError(answer)
    if (!options.retryTransientErrors || !error.retryable || !RETRYABLE_CODES.has(error.code) || retries >= MAX_RETRIES) {
      throw error
    }
    const now = Date.now()
    const delay =
      retryAfterMs(answer.headers.get('Retry-After'), now) ??
      (RETRY_DELAYS_MS[retries] ?? RETRY_DELAYS_MS[RETRY_DELAYS_MS.length - 1]!) + Math.random() * RETRY_JITTER_MS
    if (now + delay >= deadline) throw error
    retries += 1
    await sleep(delay)
  }
  throw new Error(BUDGET_EXCEEDED_TEXT)
}

// ---------------------------------------------------------------- the service itself

export interface HealthAnswer {
  ok: boolean
  name: string
}

const decodeHealth = record<HealthAnswer>({ ok: bool, name: text })

export async function checkPublicApiHealth(): Promise<boolean> {
  try {
    const answer = await requestPublicApi('/health', { timeoutMs: HEALTH_TIMEOUT_MS, decode: decodeHealth })
    return answer.ok === true && answer.name === SERVICE_NAME
  } catch {
    return false
  }
}
