import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ThreadStreamEvent } from '../../lib/publicApi'
import type { CodexThreadMessage } from './threadMessages'
import { FALLBACK_REFRESH_MS, createThreadViewer, type MessageRange, type ThreadViewer, type ThreadWindow } from './threadViewer'

const m = (order: number, content = `m${order}`): CodexThreadMessage => ({ messageOrder: order, role: 'assistant', kind: 'assistant', title: '', content, status: '', createdAt: '' })
const range = (start: number, end: number, hasMoreBefore = start > 1): MessageRange => ({ startMessageOrder: start, endMessageOrder: end, hasMoreBefore, hasMoreAfter: false })
const win = (start: number, end: number): ThreadWindow => ({
  messages: Array.from({ length: end - start + 1 }, (_, i) => m(start + i)),
  range: range(start, end),
})

interface Harness {
  viewer: ThreadViewer
  reads: { threadId: string; before?: number }[]
  streams: Map<string, { signal: AbortSignal; emit: (e: Partial<ThreadStreamEvent>) => void; fail: (e: unknown) => void }>
  windows: Map<string, ThreadWindow>
  selected: { id: string }
  scrolls: number
}

let h: Harness
let clock = 0

function harness(): Harness {
  const reads: Harness['reads'] = []
  const streams: Harness['streams'] = new Map()
  const windows = new Map<string, ThreadWindow>()
  const selected = { id: '' }
  const self = { reads, streams, windows, selected, scrolls: 0 } as Harness
  self.viewer = createThreadViewer({
    read: async (threadId, before) => {
      reads.push({ threadId, before })
      const w = windows.get(before === undefined ? threadId : `${threadId}<${before}`)
      if (!w) throw new Error('读取失败')
      return structuredClone(w)
    },
    stream: (threadId, signal, onEvent) =>
      new Promise<void>((_resolve, reject) => {
        streams.set(threadId, { signal, emit: (e) => onEvent({ threadId, type: 'snapshot', seq: 0, ...e } as ThreadStreamEvent), fail: reject })
        signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
      }),
    now: () => ++clock,
    selectedThreadId: () => selected.id,
    isNearBottom: () => true,
    scrollToBottom: () => void (self.scrolls += 1),
  })
  return self
}

const flush = () => vi.advanceTimersByTimeAsync(0)

function select(id: string) {
  h.selected.id = id
  h.viewer.select(id)
}

beforeEach(() => {
  vi.useFakeTimers()
  h = harness()
})

afterEach(() => {
  h.viewer.dispose()
  vi.useRealTimers()
})

describe('the thread viewer', () => {
  it('reads the newest window, then follows the stream and drops events that are not newer', async () => {
    h.windows.set('a', win(1, 3))
    select('a')
    await flush()
    const state = h.viewer.states.get('a')!
    expect(state.connectionState).toBe('connected')
    expect(state.messages.map((x) => x.messageOrder)).toEqual([1, 2, 3])
    h.streams.get('a')!.emit({ seq: 5, messages: win(1, 4).messages, range: range(1, 4) })
    h.streams.get('a')!.emit({ seq: 5, messages: win(1, 9).messages, range: range(1, 9) })
    h.streams.get('a')!.emit({ seq: 4, messages: [], range: range(1, 1) })
    expect(state.messages.map((x) => x.messageOrder)).toEqual([1, 2, 3, 4])
    expect(state.latestEventSeq).toBe(5)
  })

  it('a failed initial read shows the error; retry starts over with a fresh stream', async () => {
    select('a')
    await flush()
    expect(h.viewer.states.get('a')).toMatchObject({ connectionState: 'failed', errorMessage: '读取失败' })
    const first = h.streams.get('a')!.signal
    h.windows.set('a', win(1, 2))
    h.viewer.retry('a')
    await flush()
    expect(first.aborted).toBe(true)
    expect(h.viewer.states.get('a')).toMatchObject({ connectionState: 'connected', errorMessage: '' })
  })

  it('the fallback refresh skips an unchanged window and a failed stream turns a not-connected thread to reconnecting', async () => {
    h.windows.set('a', win(1, 2))
    select('a')
    await flush()
    const state = h.viewer.states.get('a')!
    const before = state.messages
    await vi.advanceTimersByTimeAsync(FALLBACK_REFRESH_MS)
    expect(h.reads).toHaveLength(2)
    expect(state.messages).toBe(before)
    h.windows.set('a', win(1, 3))
    await vi.advanceTimersByTimeAsync(FALLBACK_REFRESH_MS)
    expect(state.messages).toHaveLength(3)
    state.connectionState = 'loading'
    h.streams.get('a')!.fail(new Error('断开'))
    await flush()
    expect(state.connectionState).toBe('reconnecting')
    expect(state.streamAbortController).toBeNull()
  })

  it('a fifth thread stops and forgets the least recently selected one', async () => {
    for (const id of ['a', 'b', 'c', 'd']) h.windows.set(id, win(1, 1))
    h.windows.set('e', win(1, 1))
    for (const id of ['a', 'b', 'c', 'd']) {
      select(id)
      await flush()
    }
    select('a')
    await flush()
    const streamOfB = h.streams.get('b')!.signal
    select('e')
    await flush()
    expect([...h.viewer.states.keys()].sort()).toEqual(['a', 'c', 'd', 'e'])
    expect(streamOfB.aborted).toBe(true)
  })

  it('selecting a thread shown before draws its messages at once, marks it loading and refreshes it', async () => {
    h.windows.set('a', win(1, 2))
    h.windows.set('b', win(1, 1))
    select('a')
    await flush()
    select('b')
    await flush()
    const reads = h.reads.length
    select('a')
    const state = h.viewer.states.get('a')!
    expect(state.loading).toBe(true)
    expect(state.messages).toHaveLength(2)
    await flush()
    expect(h.reads.length).toBe(reads + 1)
    expect(state.loading).toBe(false)
  })

  it('older pages merge in front, survive a newer snapshot, and a range starting at 1 loads nothing', async () => {
    h.windows.set('a', win(201, 400))
    h.windows.set('a<201', win(1, 200))
    select('a')
    await flush()
    expect(await h.viewer.loadOlder('a')).toBe(true)
    const state = h.viewer.states.get('a')!
    expect(state.messages).toHaveLength(400)
    expect(state.messageRange).toEqual(range(1, 400, false))
    h.streams.get('a')!.emit({ seq: 1, messages: win(202, 401).messages, range: range(202, 401) })
    expect(state.messages).toHaveLength(401)
    expect(state.messageRange).toEqual({ startMessageOrder: 1, endMessageOrder: 401, hasMoreBefore: false, hasMoreAfter: false })
    state.messageRange = range(1, 401, true)
    expect(await h.viewer.loadOlder('a')).toBe(false)
  })

  it('with older pages held, a newest window equal to the last one is not applied again; a changed one is, older pages kept', async () => {
    h.windows.set('a', win(201, 400))
    h.windows.set('a<201', win(1, 200))
    select('a')
    await flush()
    await h.viewer.loadOlder('a')
    const state = h.viewer.states.get('a')!
    const held = state.messages
    await vi.advanceTimersByTimeAsync(FALLBACK_REFRESH_MS * 3)
    h.streams.get('a')!.emit({ seq: 1, ...structuredClone(win(201, 400)) })
    expect(state.messages).toBe(held)
    expect([state.connectionState, state.loading]).toEqual(['connected', false])

    const changed = win(201, 400)
    changed.messages[199]!.content = '改过'
    h.windows.set('a', changed)
    await vi.advanceTimersByTimeAsync(FALLBACK_REFRESH_MS)
    expect(state.messages).toHaveLength(400)
    expect(state.messages[399]!.content).toBe('改过')
    expect(state.messageRange).toEqual(range(1, 400, false))
    const afterChange = state.messages
    await vi.advanceTimersByTimeAsync(FALLBACK_REFRESH_MS)
    expect(state.messages).toBe(afterChange)
  })
})
