// The Codex routes: the connection to Codex, the workspaces and threads it knows, one thread's
// message window and the snapshots of its event stream.

import { bool, isPlainObject, listOf, maybe, num, nullable, oneOf, optional, record, text, textOrNumber, tryDecode, type Decoder } from '../decode'
import { API_BASE_URL, getPublicApiToken, newRequestId, requestPublicApi } from '../apiClient'

export type CodexState = 'connected' | 'disconnected' | 'restarting' | 'blocked' | 'unsupported'

export interface CodexConnectionStatus {
  state: CodexState
  connected: boolean
  desktopRunning: boolean
  canRestart: boolean
  reasonCode: string
  message: string
  checkedAt: string
}

export interface CodexRestartAccepted {
  accepted: boolean
  state: CodexState
}

const codexState = oneOf(['connected', 'disconnected', 'restarting', 'blocked', 'unsupported'] as const)

export const decodeCodexConnectionStatus = record<CodexConnectionStatus>({
  state: codexState,
  connected: bool,
  desktopRunning: bool,
  canRestart: bool,
  reasonCode: text,
  message: text,
  checkedAt: text,
})

export const decodeCodexRestartAccepted = record<CodexRestartAccepted>({ accepted: bool, state: codexState })

export interface CodexWorkspaceSummary {
  cwd: string
  title?: string
  [key: string]: unknown
}

export interface CodexThreadSummary {
  id: string
  title?: string
  status?: string
  updatedAt?: string | number
  parentThreadId?: string | null
  agentNickname?: string | null
  agentRole?: string | null
  [key: string]: unknown
}

export interface CodexThreadMessage {
  messageOrder: number
  role: string
  kind: string
  title?: string | null
  content?: string | null
  status?: string | null
  createdAt?: string | number | null
}

export interface MessageRange {
  startMessageOrder: number
  endMessageOrder: number
  hasMoreBefore: boolean
  hasMoreAfter: boolean
}

export interface CodexThreadMessages {
  messages: CodexThreadMessage[]
  range: MessageRange | null
  [key: string]: unknown
}

export interface ThreadStreamEvent {
  seq: number
  threadId: string
  type: string
  // Present on snapshots: the thread's newest window.
  messages?: CodexThreadMessage[]
  range?: MessageRange | null
  [key: string]: unknown
}

export const decodeCodexWorkspace = record<CodexWorkspaceSummary>({ cwd: text, title: optional(text) })
export const decodeCodexWorkspaces = listOf(decodeCodexWorkspace)

export const decodeCodexThread = record<CodexThreadSummary>({
  id: text,
  title: optional(text),
  status: optional(text),
  updatedAt: optional(textOrNumber),
  parentThreadId: maybe(text),
  agentNickname: maybe(text),
  agentRole: maybe(text),
})
export const decodeCodexThreads = listOf(decodeCodexThread)

export const decodeThreadMessage = record<CodexThreadMessage>({
  messageOrder: num,
  role: text,
  kind: text,
  title: maybe(text),
  content: maybe(text),
  status: maybe(text),
  createdAt: maybe(textOrNumber),
})

export const decodeMessageRange = record<MessageRange>({
  startMessageOrder: num,
  endMessageOrder: num,
  hasMoreBefore: bool,
  hasMoreAfter: bool,
})

export const decodeThreadMessages = record<CodexThreadMessages>({
  messages: listOf(decodeThreadMessage),
  range: nullable(decodeMessageRange),
})

const decodeStreamEnvelope = record<ThreadStreamEvent>({ seq: num, threadId: text, type: text })
const decodeSnapshot = record<ThreadStreamEvent>({
  seq: num,
  threadId: text,
  type: text,
  messages: listOf(decodeThreadMessage),
  range: nullable(decodeMessageRange),
})

// Only snapshots carry a window; other event types pass with their envelope checked.
export const decodeThreadStreamEvent: Decoder<ThreadStreamEvent> = (v, path = '$') =>
  (isPlainObject(v) && v.type === 'snapshot' ? decodeSnapshot : decodeStreamEnvelope)(v, path)

// ---------------------------------------------------------------- routes

const enc = encodeURIComponent
type Json = Record<string, unknown>

export const getCodexConnection = () =>
  requestPublicApi('/v1/codex/connection', { timeoutMs: 1_500, decode: decodeCodexConnectionStatus })
export const restartCodexConnection = () =>
  requestPublicApi('/v1/codex/connection/restart', { method: 'POST', timeoutMs: 5_000, decode: decodeCodexRestartAccepted })
// Success is all the page needs of this answer; its body is not read.
export const openCodexThread = (threadId: string) =>
  requestPublicApi(`/v1/codex/threads/${enc(threadId)}/open`, { method: 'POST' })
export const listCodexWorkspaces = () => requestPublicApi('/v1/codex/workspaces', { decode: decodeCodexWorkspaces })
export const searchCodexThreads = (query: Json) =>
  requestPublicApi('/v1/codex/threads/search', { method: 'POST', payload: query, decode: decodeCodexThreads })
export const readCodexThreadMessages = (threadId: string, beforeMessageOrder?: number) =>
  requestPublicApi(
    `/v1/codex/threads/${enc(threadId)}/messages?limit=200` +
      (beforeMessageOrder === undefined ? '' : `&beforeMessageOrder=${beforeMessageOrder}`),
    { decode: decodeThreadMessages },
  )
export const localImagePreviewPath = (filePath: string) => `/v1/local-images/preview?path=${enc(filePath)}`

// ---------------------------------------------------------------- the thread event stream

function dispatchBlock(block: string, onEvent: (event: ThreadStreamEvent) => void) {
  const data = block
    .split(/\r?\n/)
    .filter((line) => line.startsWith('data:'))
    .map((line) => line.slice(5).replace(/^\s+/, ''))
  if (data.length === 0) return
  let parsed: unknown
  try {
    parsed = JSON.parse(data.join('\n'))
  } catch {
    return
  }
  const event = tryDecode(decodeThreadStreamEvent, parsed)
  if (event) onEvent(event)
}

export async function streamCodexThread(threadId: string, signal: AbortSignal, onEvent: (event: ThreadStreamEvent) => void): Promise<void> {
  const requestId = newRequestId()
  const token = await getPublicApiToken()
  const headers: Record<string, string> = { Accept: 'text/event-stream', 'X-Request-Id': requestId }
  if (token) headers.Authorization = `Bearer ${token}`
  const response = await fetch(`${API_BASE_URL}/v1/codex/threads/${enc(threadId)}/stream?windowSize=200`, {
    headers,
    cache: 'no-store',
    signal,
  })
  if (!response.ok) throw new Error(`会话流连接失败（HTTP ${response.status}，请求 ID：${requestId}）`)
  if (!response.body) throw new Error(`会话流响应不可读取（请求 ID：${requestId}）`)
  const reader = response.body.getReader()
  const decoder = new TextDecoder('utf-8')
  let pending = ''
  for (;;) {
    const { value, done } = await reader.read()
    if (done) break
    pending += decoder.decode(value, { stream: true })
    const blocks = pending.split(/\r?\n\r?\n/)
    pending = blocks.pop() ?? ''
    for (const block of blocks) dispatchBlock(block, onEvent)
  }
  pending += decoder.decode()
  if (pending.trim() !== '') dispatchBlock(pending, onEvent)
}
