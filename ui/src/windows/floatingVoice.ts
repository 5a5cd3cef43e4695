// What the floating voice bar draws, derived from the last state and levels the desktop announced.

export type FloatingDisplayState = 'recording' | 'busy' | 'error' | 'ready'

export const IDLE_MESSAGE = '按快捷键开始录音，再按一次停止。'
export const EMPTY_STATE_MESSAGE = '语音输入处理中。'
export const ERROR_HINT_MS = 5_000
export const NUDGE_MS = 240
export const LEVEL_GAIN = 12
export const MIN_DRAWN_LEVEL = 0.08
export const DOT_WEIGHTS = [0.48, 0.72, 0.94, 0.66, 1, 0.78, 0.9, 0.58, 0.42] as const

export function displayStateOf(phase: string): FloatingDisplayState {
  if (phase === 'recording') return 'recording'
  if (phase === 'error') return 'error'
  if (phase === 'idle' || phase === 'success') return 'ready'
  return 'busy'
}

export function clampLevel(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0
  return Math.min(1, Math.max(0, value))
}

export interface DotLook {
  height: number
  opacity: number
}

// The bar must move visibly even for quiet speech, hence the gain and the floor.
export function recordingDots(rmsLevel: number): DotLook[] {
  const level = Math.min(1, Math.max(MIN_DRAWN_LEVEL, rmsLevel * LEVEL_GAIN))
  return DOT_WEIGHTS.map((w) => ({
    height: Math.round((2 + level * 14 * w) * 10) / 10,
    opacity: Math.min(1, Math.round((0.42 + level * 0.58) * 100) / 100),
  }))
}

// Technical wording (a model name, a code, a network term) is too long for a 260-pixel line, so
// such a message gets one general hint; the hub's notice keeps the full text.
const TECHNICAL_WORDS = ['错误码', '诊断', '上游', '模型服务', '网络', '连接', '超时', '请求', '接口']

export function shortHint(message: string): string {
  const trimmed = message.trim()
  if (trimmed === '') return '操作失败，请检查网络。'
  if (/[A-Za-z]/.test(trimmed) || TECHNICAL_WORDS.some((w) => trimmed.includes(w))) return '操作失败，请检查网络或模型配置。'
  return trimmed
}
