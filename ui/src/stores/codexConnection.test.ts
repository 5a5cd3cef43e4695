import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { PublicApiRequestError, type CodexConnectionStatus, type CodexRestartAccepted } from '../lib/publicApi'
import { RESTART_TIMED_OUT_TEXT, useCodexConnectionStore } from './codexConnection'

vi.mock('../lib/publicApi', async (original) => {
  const real = await original<typeof import('../lib/publicApi')>()
  return { ...real, getCodexConnection: vi.fn(), restartCodexConnection: vi.fn() }
})

const api = await import('../lib/publicApi')
const getConnection = vi.mocked(api.getCodexConnection)
const restart = vi.mocked(api.restartCodexConnection)

const status = (over: Partial<CodexConnectionStatus>): CodexConnectionStatus => ({
  state: 'disconnected',
  connected: false,
  desktopRunning: false,
  canRestart: true,
  reasonCode: 'CODEX_NOT_RUNNING',
  message: 'Codex 未运行。',
  checkedAt: '1765879200000',
  ...over,
})
const connectedStatus = status({ state: 'connected', connected: true, desktopRunning: true, reasonCode: 'OK', message: '已连接' })
const restartingStatus = status({ state: 'restarting', canRestart: false, message: '正在重启' })

let visibility: DocumentVisibilityState = 'visible'

function setVisibility(v: DocumentVisibilityState) {
  visibility = v
  document.dispatchEvent(new Event('visibilitychange'))
}

const flush = () => vi.advanceTimersByTimeAsync(0)

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
  visibility = 'visible'
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility)
  getConnection.mockReset()
  restart.mockReset()
})

afterEach(() => {
  useCodexConnectionStore().stopPolling()
  vi.useRealTimers()
})

describe('the poll', () => {
  it('stays "checking" until the first tick, then polls every 10 s while visible', async () => {
    getConnection.mockResolvedValue(connectedStatus)
    const store = useCodexConnectionStore()
    store.startPolling()
    store.startPolling() // once per store
    await vi.advanceTimersByTimeAsync(9_999)
    expect(store.connectionState).toBe('checking')
    expect(getConnection).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(store.connectionState).toBe('connected')
    await vi.advanceTimersByTimeAsync(20_000)
    expect(getConnection).toHaveBeenCalledTimes(3)
  })

  it('polls every 30 s while hidden and refreshes at once when shown again', async () => {
    getConnection.mockResolvedValue(connectedStatus)
    const store = useCodexConnectionStore()
    store.startPolling()
    setVisibility('hidden')
    await vi.advanceTimersByTimeAsync(29_999)
    expect(getConnection).toHaveBeenCalledTimes(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(getConnection).toHaveBeenCalledTimes(1)
    setVisibility('visible')
    await flush()
    expect(getConnection).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(getConnection).toHaveBeenCalledTimes(3)
    store.stopPolling()
    await vi.advanceTimersByTimeAsync(60_000)
    setVisibility('visible')
    await flush()
    expect(getConnection).toHaveBeenCalledTimes(3)
  })

  it('opens the status dialog for the first outage only, and shows a failed request as unknown', async () => {
    getConnection.mockResolvedValueOnce(status({})).mockRejectedValueOnce(new Error('网络断开')).mockRejectedValueOnce('not an error')
    const store = useCodexConnectionStore()
    store.startPolling()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(store).toMatchObject({ connectionState: 'disconnected', dialogOpen: true, dialogResult: 'status', outageDialogShown: true })
    store.setDialogOpen(false)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(store).toMatchObject({ connectionState: 'unknown', connected: false, message: '网络断开', dialogOpen: false })
    await vi.advanceTimersByTimeAsync(10_000)
    expect(store.message).toBe('暂时无法获取 Codex 连接状态。')
  })

  it('runs one status request at a time', async () => {
    let answer!: (s: CodexConnectionStatus) => void
    getConnection.mockImplementation(() => new Promise((r) => (answer = r)))
    const store = useCodexConnectionStore()
    const first = store.refreshConnection(false)
    const second = store.refreshConnection(false)
    expect(store.requestInFlight).toBe(true)
    answer(connectedStatus)
    await Promise.all([first, second])
    expect(getConnection).toHaveBeenCalledTimes(1)
    expect(store.requestInFlight).toBe(false)
  })
})

describe('the restart', () => {
  async function connectedStore() {
    getConnection.mockResolvedValueOnce(status({ canRestart: true }))
    const store = useCodexConnectionStore()
    await store.refreshConnection(false)
    return store
  }

  const accepted: CodexRestartAccepted = { accepted: true, state: 'restarting' }

  it.each([
    {
      name: 'accepted, then connected: success',
      reply: () => restart.mockResolvedValue(accepted),
      after: [connectedStatus],
      expected: { dialogResult: 'success', dialogOpen: true, restartAwaitingResult: false, connectionState: 'connected' },
    },
    {
      name: 'accepted, still restarting, then connected: success after the wait',
      reply: () => restart.mockResolvedValue(accepted),
      after: [restartingStatus, connectedStatus],
      expected: { dialogResult: 'success', restartAwaitingResult: false },
    },
    {
      name: 'accepted, then a non-restarting status: failure with its message',
      reply: () => restart.mockResolvedValue(accepted),
      after: [status({ message: 'Codex 启动失败。' })],
      expected: { dialogResult: 'failure', dialogOpen: true, restartErrorMessage: 'Codex 启动失败。', restartAwaitingResult: false },
    },
    {
      name: 'not accepted: failure',
      reply: () => restart.mockResolvedValue({ accepted: false, state: 'connected' }),
      after: [],
      expected: { dialogResult: 'failure', restartErrorMessage: 'Codex 重启请求未被服务端接受。', connectionState: 'unknown', restartAwaitingResult: false },
    },
    {
      name: 'refused with another code: failure with the error text',
      reply: () => restart.mockRejectedValue(new PublicApiRequestError('端口被占用', 'CODEX_CDP_PORT_IN_USE', 'r1', 409, false)),
      after: [],
      expected: { dialogResult: 'failure', restartErrorMessage: '端口被占用（错误码：CODEX_CDP_PORT_IN_USE，请求 ID：r1）', connectionState: 'unknown' },
    },
    {
      name: 'a rejection without a message: the fallback text',
      reply: () => restart.mockRejectedValue('x'),
      after: [],
      expected: { dialogResult: 'failure', restartErrorMessage: 'Codex 重启失败，请稍后重试。' },
    },
    {
      name: 'already restarting: the wait goes on',
      reply: () => restart.mockRejectedValue(new PublicApiRequestError('正在重启', 'CODEX_RESTART_IN_PROGRESS', 'r2', 409, false)),
      after: [],
      expected: { connectionState: 'restarting', restartAwaitingResult: true, restartSubmitting: false, dialogResult: 'status' },
    },
  ])('$name', async ({ reply, after, expected }) => {
    const store = await connectedStore()
    reply()
    for (const s of after) getConnection.mockResolvedValueOnce(s)
    const running = store.restartConnection()
    expect(store.restartSubmitting).toBe(true)
    expect(store.connectionState).toBe('restarting')
    await running
    for (let i = 1; i < after.length; i++) await store.refreshConnection(true)
    expect(store).toMatchObject(expected)
  })

  it('a restart whose outcome never comes fails after exactly 90 s; a later connected status is a success', async () => {
    const store = await connectedStore()
    restart.mockResolvedValue(accepted)
    getConnection.mockResolvedValue(restartingStatus)
    await store.restartConnection()
    expect(store.restartDeadlineAt).toBe(Date.now() + 90_000)
    store.setDialogOpen(true)
    store.setDialogOpen(false) // ignored while the outcome is awaited
    expect(store.dialogOpen).toBe(true)
    await vi.advanceTimersByTimeAsync(89_999)
    expect(store.restartAwaitingResult).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(store).toMatchObject({
      restartAwaitingResult: false,
      restartWaitTimedOut: true,
      connectionState: 'unknown',
      dialogResult: 'failure',
      restartErrorMessage: RESTART_TIMED_OUT_TEXT,
    })
    // A restarting status after the timed-out wait does not start a new wait.
    await store.refreshConnection(false)
    expect(store.restartAwaitingResult).toBe(false)
    getConnection.mockResolvedValue(connectedStatus)
    await store.refreshConnection(false)
    expect(store).toMatchObject({ dialogResult: 'success', dialogOpen: true, restartWaitTimedOut: false, restartErrorMessage: '' })
  })

  it.each([
    { name: 'cannot restart', canRestart: false },
    { name: 'an outcome is already awaited', canRestart: true, awaiting: true },
  ])('does nothing when $name', async ({ canRestart, awaiting }) => {
    getConnection.mockResolvedValueOnce(status({ canRestart }))
    const store = useCodexConnectionStore()
    await store.refreshConnection(false)
    if (awaiting) store.startRestartResultDeadline()
    await store.restartConnection()
    expect(restart).not.toHaveBeenCalled()
  })

  it('waits for a running status request and tests again', async () => {
    const store = await connectedStore()
    let answer!: (s: CodexConnectionStatus) => void
    getConnection.mockImplementationOnce(() => new Promise((r) => (answer = r)))
    const refreshing = store.refreshConnection(false)
    const restarting = store.restartConnection()
    answer(status({ canRestart: false }))
    await Promise.all([refreshing, restarting])
    expect(restart).not.toHaveBeenCalled()
  })
})

describe('the dialog from outside', () => {
  it('a business error opens the dialog as disconnected and refreshes', async () => {
    getConnection.mockResolvedValue(status({ message: '来自刷新' }))
    const store = useCodexConnectionStore()
    store.markDisconnectedFromBusinessError('Codex Desktop 未连接')
    expect(store).toMatchObject({
      connectionState: 'disconnected',
      reasonCode: 'CODEX_DESKTOP_NOT_CONNECTED',
      message: 'Codex Desktop 未连接',
      dialogOpen: true,
      outageDialogShown: true,
    })
    await flush()
    expect(getConnection).toHaveBeenCalledTimes(1)
    expect(store.message).toBe('来自刷新')
  })

  it('openDialog keeps the result while an outcome is awaited', async () => {
    getConnection.mockResolvedValue(restartingStatus)
    const store = useCodexConnectionStore()
    store.dialogResult = 'failure'
    store.startRestartResultDeadline()
    store.openDialog()
    expect(store.dialogResult).toBe('failure')
    store.clearRestartResultDeadline()
    store.openDialog()
    expect(store.dialogResult).toBe('status')
  })
})
