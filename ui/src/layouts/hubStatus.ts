import type { ConnectionState } from '../stores/codexConnection'

export type DotTone = 'green' | 'red' | 'pulse' | 'grey'

const CODEX_LABELS: Partial<Record<ConnectionState, string>> = {
  checking: 'Codex 检测中',
  connected: 'Codex 已连接',
  disconnected: 'Codex 未连接',
  restarting: 'Codex 重启中',
  blocked: 'Codex 连接受阻',
  unsupported: 'Codex 不受支持',
}

export const codexStatusLabel = (state: ConnectionState) => CODEX_LABELS[state] ?? 'Codex 状态未知'

export function codexStatusTone(state: ConnectionState): DotTone {
  if (state === 'connected') return 'green'
  if (state === 'disconnected' || state === 'blocked') return 'red'
  if (state === 'checking' || state === 'restarting') return 'pulse'
  return 'grey'
}

export const serviceStatusLabel = (connected: boolean) => (connected ? 'HTTP 服务已连接' : 'HTTP 服务未连接')

export const HEALTH_INTERVAL_AFTER_SUCCESS_MS = 30_000
export const HEALTH_INTERVAL_AFTER_FAILURE_MS = 1_000
