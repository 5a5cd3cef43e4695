import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { errorCode, errorText } from '../lib/errors'
import { getCodexConnection, restartCodexConnection, type CodexConnectionStatus } from '../lib/publicApi'

export type ConnectionState = 'checking' | 'connected' | 'disconnected' | 'restarting' | 'blocked' | 'unsupported' | 'unknown'
export type DialogResult = 'status' | 'success' | 'failure'

export const POLL_VISIBLE_MS = 10_000
export const POLL_HIDDEN_MS = 30_000
export const RESTART_WAIT_MS = 90_000
export const NOT_CONNECTED_REASON = 'CODEX_DESKTOP_NOT_CONNECTED'
export const RESTART_IN_PROGRESS_CODE = 'CODEX_RESTART_IN_PROGRESS'

export const STATUS_UNAVAILABLE_TEXT = '暂时无法获取 Codex 连接状态。'
export const RESTART_NOT_RECOVERED_TEXT = 'Codex 重启后仍未恢复连接。'
export const RESTART_TIMED_OUT_TEXT = 'Codex 重启超过 90 秒仍未恢复连接，请重新检测状态或再次重试。'
export const RESTART_NOT_ACCEPTED_TEXT = 'Codex 重启请求未被服务端接受。'
export const RESTART_FAILED_TEXT = 'Codex 重启失败，请稍后重试。'

export const useCodexConnectionStore = defineStore('codexConnection', () => {
  const connectionState = ref<ConnectionState>('checking')
  const connected = ref(false)
  const desktopRunning = ref(false)
  const canRestart = ref(false)
  const reasonCode = ref('')
  const message = ref('')
  const checkedAt = ref('')
  const requestInFlight = ref(false)
  const outageDialogShown = ref(false)
  const dialogOpen = ref(false)
  const dialogResult = ref<DialogResult>('status')
  const restartErrorMessage = ref('')
  const restartAwaitingResult = ref(false)
  const restartDeadlineAt = ref<number | null>(null)
  const restartWaitTimedOut = ref(false)
  const restartSubmitting = ref(false)
  const pollingStarted = ref(false)

  const isRestarting = computed(() => restartAwaitingResult.value || connectionState.value === 'restarting')

  let pollTimer: ReturnType<typeof setInterval> | undefined
  let restartTimer: ReturnType<typeof setTimeout> | undefined
  let inFlight: Promise<void> | null = null
  let onVisibility: (() => void) | undefined

  function openWith(result: DialogResult) {
    dialogResult.value = result
    dialogOpen.value = true
  }

  function clearRestartResultDeadline() {
    if (restartTimer !== undefined) clearTimeout(restartTimer)
    restartTimer = undefined
    restartAwaitingResult.value = false
    restartDeadlineAt.value = null
  }

  function startRestartResultDeadline() {
    if (restartAwaitingResult.value && restartDeadlineAt.value !== null) return
    restartAwaitingResult.value = true
    restartDeadlineAt.value = Date.now() + RESTART_WAIT_MS
    restartWaitTimedOut.value = false
    restartTimer = setTimeout(() => {
      restartTimer = undefined
      if (!restartAwaitingResult.value) return
      clearRestartResultDeadline()
      restartWaitTimedOut.value = true
      restartSubmitting.value = false
      connectionState.value = 'unknown'
      connected.value = false
      restartErrorMessage.value = RESTART_TIMED_OUT_TEXT
      openWith('failure')
      outageDialogShown.value = true
    }, RESTART_WAIT_MS)
  }

  function applyConnectionStatus(status: CodexConnectionStatus, showDialogOnOutage: boolean) {
    connectionState.value = status.connected ? 'connected' : status.state
    connected.value = status.connected
    desktopRunning.value = status.desktopRunning
    canRestart.value = status.canRestart
    reasonCode.value = status.reasonCode
    message.value = status.message
    checkedAt.value = status.checkedAt

    if (status.connected) {
      if (restartAwaitingResult.value) {
        clearRestartResultDeadline()
        openWith('success')
      } else if (restartWaitTimedOut.value) {
        restartWaitTimedOut.value = false
        restartErrorMessage.value = ''
        openWith('success')
      }
      return
    }
    if (status.state === 'restarting') {
      if (!restartWaitTimedOut.value) startRestartResultDeadline()
      return
    }
    if (restartAwaitingResult.value) {
      clearRestartResultDeadline()
      restartErrorMessage.value = status.message || RESTART_NOT_RECOVERED_TEXT
      openWith('failure')
      outageDialogShown.value = true
      return
    }
    if (showDialogOnOutage && !outageDialogShown.value) {
      openWith('status')
      outageDialogShown.value = true
    }
  }

  async function performConnectionRefresh(showDialogOnOutage: boolean) {
    requestInFlight.value = true
    try {
      const status = await getCodexConnection()
      applyConnectionStatus(status, showDialogOnOutage)
    } catch (e) {
      connectionState.value = 'unknown'
      connected.value = false
      message.value = errorText(e, STATUS_UNAVAILABLE_TEXT)
    } finally {
      requestInFlight.value = false
    }
  }

  // One status request at a time: later callers wait for the running one.
  async function refreshConnection(showDialogOnOutage = true) {
    if (restartSubmitting.value) return
    if (inFlight) return inFlight
    inFlight = performConnectionRefresh(showDialogOnOutage).finally(() => {
      inFlight = null
    })
    return inFlight
  }

  const visible = () => typeof document === 'undefined' || document.visibilityState !== 'hidden'

  function armPollTimer() {
    if (pollTimer !== undefined) clearInterval(pollTimer)
    pollTimer = setInterval(() => void refreshConnection(true), visible() ? POLL_VISIBLE_MS : POLL_HIDDEN_MS)
  }

  function startPolling() {
    if (pollingStarted.value) return
    pollingStarted.value = true
    armPollTimer()
    onVisibility = () => {
      armPollTimer()
      if (visible()) void refreshConnection(true)
    }
    document.addEventListener('visibilitychange', onVisibility)
  }

  function stopPolling() {
    if (pollTimer !== undefined) clearInterval(pollTimer)
    pollTimer = undefined
    if (onVisibility) document.removeEventListener('visibilitychange', onVisibility)
    onVisibility = undefined
    pollingStarted.value = false
  }

  async function restartConnection() {
    if (restartAwaitingResult.value || !canRestart.value) return
    if (inFlight) {
      await inFlight
      if (restartAwaitingResult.value || !canRestart.value) return
    }
    restartSubmitting.value = true
    startRestartResultDeadline()
    connectionState.value = 'restarting'
    connected.value = false
    dialogResult.value = 'status'
    restartErrorMessage.value = ''
    let state: CodexConnectionStatus['state']
    try {
      const reply = await restartCodexConnection()
      if (!reply.accepted) throw new Error(RESTART_NOT_ACCEPTED_TEXT)
      state = reply.state
    } catch (e) {
      restartSubmitting.value = false
      if (errorCode(e) === RESTART_IN_PROGRESS_CODE) {
        connectionState.value = 'restarting'
        return
      }
      clearRestartResultDeadline()
      connectionState.value = 'unknown'
      restartErrorMessage.value = errorText(e, RESTART_FAILED_TEXT)
      openWith('failure')
      return
    }
    restartSubmitting.value = false
    connectionState.value = state
    await refreshConnection(false)
  }

  function openDialog() {
    if (!restartAwaitingResult.value) dialogResult.value = 'status'
    dialogOpen.value = true
    void refreshConnection(false)
  }

  function setDialogOpen(open: boolean) {
    if (!open && restartAwaitingResult.value) return
    dialogOpen.value = open
  }

  function markDisconnectedFromBusinessError(text: string) {
    connectionState.value = 'disconnected'
    connected.value = false
    reasonCode.value = NOT_CONNECTED_REASON
    message.value = text
    openWith('status')
    outageDialogShown.value = true
    void refreshConnection(false)
  }

  return {
    connectionState,
    connected,
    desktopRunning,
    canRestart,
    reasonCode,
    message,
    checkedAt,
    requestInFlight,
    outageDialogShown,
    dialogOpen,
    dialogResult,
    restartErrorMessage,
    restartAwaitingResult,
    restartDeadlineAt,
    restartWaitTimedOut,
    restartSubmitting,
    pollingStarted,
    isRestarting,
    startPolling,
    stopPolling,
    refreshConnection,
    openDialog,
    setDialogOpen,
    restartConnection,
    markDisconnectedFromBusinessError,
    applyConnectionStatus,
    performConnectionRefresh,
    startRestartResultDeadline,
    clearRestartResultDeadline,
  }
})
