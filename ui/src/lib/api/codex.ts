// The Codex routes: the workspaces and threads Codex knows, one thread's message window and the
// snapshots of its event stream.

import { bool, isPlainObject, listOf, maybe, num, nullable, optional, record, text, textOrNumber, type Decoder } from '../decode'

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
