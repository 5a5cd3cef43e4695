// Per-thread state of the session viewer: a small cache of followed threads, each kept current by
// its event stream plus a fallback refresh, and the merging of newest windows with older pages.

import { markRaw, reactive } from 'vue'
import { errorText } from '../../lib/errors'
import type { MessageRange, ThreadStreamEvent } from '../../lib/api/codex'
import type { CodexThreadMessage } from './threadMessages'

export const MAX_CACHED_THREADS = 4
export const FALLBACK_REFRESH_MS = 2_000
export const READ_FAILED_TEXT = '读取会话内容失败。'

export type ConnectionState = 'idle' | 'loading' | 'connected' | 'reconnecting' | 'failed'

export type { MessageRange } from '../../lib/api/codex'

export interface ThreadWindow {
  messages: CodexThreadMessage[]
  range: MessageRange | null
}

export interface ThreadViewState {
  threadId: string
  loading: boolean
  isLoadingMoreBefore: boolean
  errorMessage: string
  connectionState: ConnectionState
  messages: CodexThreadMessage[]
  messageRange: MessageRange | null
  latestEventSeq: number
  // Signature of the newest window last applied. Once older pages are held the signature of what
  // is held covers them too and never equals a newest window's, yet applying a newest window equal
  // to the last one changes nothing on screen.
  latestWindowSignature: string
  streamAbortController: AbortController | null
  fallbackRefreshTimer: ReturnType<typeof setInterval> | null
  isFallbackRefreshRunning: boolean
  lastActiveAt: number
}

export interface ThreadViewerDeps {
  read(threadId: string, beforeMessageOrder?: number): Promise<ThreadWindow>
  stream(threadId: string, signal: AbortSignal, onEvent: (event: ThreadStreamEvent) => void): Promise<void>
  now(): number
  selectedThreadId(): string
  isNearBottom(): boolean
  scrollToBottom(): void
}

const isAbort = (e: unknown) => e instanceof DOMException && e.name === 'AbortError'

export function windowSignature(range: MessageRange | null, messages: CodexThreadMessage[]): string {
  return JSON.stringify({
    range,
    messages: messages.map((m) => ({
      messageOrder: m.messageOrder,
      role: m.role,
      kind: m.kind,
      title: m.title,
      status: m.status,
      content: m.content,
      createdAt: m.createdAt,
    })),
  })
}

const byOrder = (a: CodexThreadMessage, b: CodexThreadMessage) => a.messageOrder - b.messageOrder

// Held lists are only ever replaced, never changed in place, so they stay plain arrays: deep
// proxies over thousands of messages cost more than every redraw they could save.
const held = (messages: CodexThreadMessage[]) => markRaw(messages)

// Older pages stay when the newest window no longer reaches them.
export function applyWindow(state: ThreadViewState, messages: CodexThreadMessage[], range: MessageRange | null, signature = windowSignature(range, messages)) {
  state.latestWindowSignature = signature
  const heldRange = state.messageRange
  if (heldRange && range && heldRange.startMessageOrder < range.startMessageOrder) {
    const inWindow = new Set(messages.map((m) => m.messageOrder))
    const older = state.messages.filter((m) => m.messageOrder < range.startMessageOrder && !inWindow.has(m.messageOrder))
    state.messages = held([...older, ...messages].sort(byOrder))
    state.messageRange = { startMessageOrder: heldRange.startMessageOrder, endMessageOrder: range.endMessageOrder, hasMoreBefore: heldRange.hasMoreBefore, hasMoreAfter: range.hasMoreAfter }
  } else {
    state.messages = held([...messages])
    state.messageRange = range
  }
}

export function mergeOlderPage(state: ThreadViewState, reply: ThreadWindow) {
  if (reply.messages.length === 0) return
  const heldOrders = new Set(state.messages.map((m) => m.messageOrder))
  const fresh = reply.messages.filter((m) => !heldOrders.has(m.messageOrder))
  const heldRange = state.messageRange
  const r = reply.range
  const range: MessageRange = {
    startMessageOrder: r?.startMessageOrder ?? heldRange?.startMessageOrder ?? 0,
    endMessageOrder: heldRange?.endMessageOrder ?? r?.endMessageOrder ?? 0,
    hasMoreBefore: r?.hasMoreBefore ?? false,
    hasMoreAfter: heldRange?.hasMoreAfter ?? r?.hasMoreAfter ?? false,
  }
  state.messageRange = range
  if (fresh.length > 0) state.messages = held([...fresh, ...state.messages].sort(byOrder))
}

export function createThreadViewer(deps: ThreadViewerDeps) {
  const states = reactive(new Map<string, ThreadViewState>()) as Map<string, ThreadViewState>

  const live = (threadId: string) => states.get(threadId)

  function stop(state: ThreadViewState) {
    state.streamAbortController?.abort()
    state.streamAbortController = null
    if (state.fallbackRefreshTimer !== null) clearInterval(state.fallbackRefreshTimer)
    state.fallbackRefreshTimer = null
    state.isFallbackRefreshRunning = false
  }

  function evict(currentId: string) {
    while (states.size > MAX_CACHED_THREADS) {
      const others = [...states.values()].filter((s) => s.threadId !== currentId)
      if (others.length === 0) return
      const oldest = others.reduce((a, b) => (b.lastActiveAt < a.lastActiveAt ? b : a))
      stop(oldest)
      states.delete(oldest.threadId)
    }
  }

  function onEvent(threadId: string, event: ThreadStreamEvent) {
    const state = live(threadId)
    if (!state || !(event.seq > state.latestEventSeq)) return
    state.latestEventSeq = event.seq
    if (event.type === 'heartbeat') {
      state.connectionState = 'connected'
      return
    }
    if (event.type !== 'snapshot') return
    const follow = deps.selectedThreadId() === threadId && deps.isNearBottom()
    const messages = event.messages ?? []
    const range = event.range ?? null
    const signature = windowSignature(range, messages)
    if (signature !== state.latestWindowSignature) applyWindow(state, messages, range, signature)
    state.connectionState = 'connected'
    state.loading = false
    if (follow) deps.scrollToBottom()
  }

  async function fallbackRefresh(threadId: string, clearLoading = false) {
    const state = live(threadId)
    if (!state || state.isFallbackRefreshRunning) return
    state.isFallbackRefreshRunning = true
    if (clearLoading) state.loading = true
    try {
      const reply = await deps.read(threadId)
      const current = live(threadId)
      if (!current) return
      const signature = windowSignature(reply.range, reply.messages)
      if (signature === current.latestWindowSignature) {
        current.connectionState = 'connected'
        return
      }
      const follow = deps.selectedThreadId() === threadId && deps.isNearBottom()
      applyWindow(current, reply.messages, reply.range, signature)
      current.connectionState = 'connected'
      if (follow) deps.scrollToBottom()
    } catch {
      const current = live(threadId)
      if (current && current.connectionState !== 'connected') current.connectionState = 'reconnecting'
    } finally {
      const current = live(threadId)
      if (current) {
        current.isFallbackRefreshRunning = false
        current.loading = false
      }
    }
  }

  function startChannels(state: ThreadViewState) {
    const threadId = state.threadId
    if (state.fallbackRefreshTimer === null) state.fallbackRefreshTimer = setInterval(() => void fallbackRefresh(threadId), FALLBACK_REFRESH_MS)
    if (state.streamAbortController === null) {
      const controller = new AbortController()
      state.streamAbortController = controller
      deps.stream(threadId, controller.signal, (event) => onEvent(threadId, event)).catch((e: unknown) => {
        if (controller.signal.aborted || isAbort(e)) return
        const current = live(threadId)
        if (!current) return
        current.streamAbortController = null
        if (current.connectionState !== 'connected') current.connectionState = 'reconnecting'
      })
    }
  }

  async function initialRead(threadId: string) {
    const state = live(threadId)
    if (!state || state.loading) return
    state.loading = true
    state.errorMessage = ''
    state.connectionState = 'loading'
    try {
      const reply = await deps.read(threadId)
      const current = live(threadId)
      if (!current) return
      applyWindow(current, reply.messages, reply.range)
      current.connectionState = 'connected'
      if (deps.selectedThreadId() === threadId) deps.scrollToBottom()
    } catch (e) {
      const current = live(threadId)
      if (current && !isAbort(e)) {
        current.errorMessage = errorText(e, READ_FAILED_TEXT)
        current.connectionState = 'failed'
      }
    } finally {
      const current = live(threadId)
      if (current) current.loading = false
    }
  }

  function select(threadId: string) {
    if (threadId === '') return
    let state = live(threadId)
    if (!state) {
      states.set(threadId, {
        threadId,
        loading: false,
        isLoadingMoreBefore: false,
        errorMessage: '',
        connectionState: 'idle',
        messages: [],
        messageRange: null,
        latestEventSeq: 0,
        latestWindowSignature: '',
        streamAbortController: null,
        fallbackRefreshTimer: null,
        isFallbackRefreshRunning: false,
        lastActiveAt: 0,
      })
      state = live(threadId)!
    }
    state.lastActiveAt = deps.now()
    evict(threadId)
    startChannels(state)
    if (state.messages.length > 0) {
      state.loading = true
      deps.scrollToBottom()
      void fallbackRefresh(threadId, true)
      return
    }
    void initialRead(threadId)
  }

  function retry(threadId: string) {
    const state = live(threadId)
    if (state) {
      stop(state)
      states.delete(threadId)
    }
    select(threadId)
  }

  // Returns whether an older page was asked for; the caller restores the scroll position.
  async function loadOlder(threadId: string): Promise<boolean> {
    const state = live(threadId)
    if (!state || !state.messageRange?.hasMoreBefore || state.loading || state.isLoadingMoreBefore) return false
    const start = state.messageRange.startMessageOrder
    if (start <= 1) return false
    state.isLoadingMoreBefore = true
    try {
      const reply = await deps.read(threadId, start)
      const current = live(threadId)
      if (!current) return true
      mergeOlderPage(current, reply)
      current.connectionState = 'connected'
    } catch {
      const current = live(threadId)
      if (current && current.connectionState !== 'connected') current.connectionState = 'reconnecting'
    } finally {
      const current = live(threadId)
      if (current) current.isLoadingMoreBefore = false
    }
    return true
  }

  function dispose() {
    for (const state of states.values()) stop(state)
    states.clear()
  }

  return { states, select, retry, loadOlder, dispose }
}

export type ThreadViewer = ReturnType<typeof createThreadViewer>
