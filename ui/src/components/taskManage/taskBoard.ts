// What the task board derives from task records: its columns, the pictures a task carries, the
// prompt text without them, and the hints of waiting and running cards.

import type { ConnectionState } from '../../stores/codexConnection'
import type { TaskRecord } from '../../stores/sessionManage'

export const STATUS_LABELS: Record<string, string> = {
  created: '已创建',
  queued: '等待中',
  running: '执行中',
  waiting_acceptance: '待验收',
  completed: '已完成',
  failed: '失败',
}

export const BOARD_COLUMNS = ['created', 'queued', 'running', 'waiting_acceptance', 'completed'] as const
export type BoardColumn = (typeof BOARD_COLUMNS)[number]

export const CONNECTION_WARNING_TITLES: Record<ConnectionState, string> = {
  connected: 'Codex 已连接',
  disconnected: 'Codex 未连接，暂不能执行任务',
  restarting: 'Codex 正在重启，暂不能执行任务',
  blocked: 'Codex 连接受阻，暂不能执行任务',
  unsupported: '当前平台不支持 Codex 执行任务',
  checking: '正在检测 Codex 连接',
  unknown: '暂时无法确认 Codex 连接',
}
export const CONNECTION_WARNING_FALLBACK = '请先在左侧状态栏确认 Codex 已连接；连接恢复后再点击任务卡片上的执行按钮。'

export const columnOf = (status: string): BoardColumn | undefined =>
  status === 'failed' ? 'created' : (BOARD_COLUMNS as readonly string[]).includes(status) ? (status as BoardColumn) : undefined

export function columnTasks(tasks: TaskRecord[], column: BoardColumn): TaskRecord[] {
  return tasks.filter((t) => columnOf(t.status) === column)
}

export interface TaskImage {
  alt: string
  src: string
}

const MARKDOWN_IMAGE = /!\[([^\]]*)\]\((\S*?)(?:\s+"[^"]*")?\)/g

export function taskImages(task: TaskRecord): TaskImage[] {
  const attached = (task.attachments ?? [])
    .filter((a) => typeof a.dataUrl === 'string' && a.dataUrl !== '')
    .map((a) => ({ alt: typeof a.name === 'string' ? a.name : '', src: a.dataUrl as string }))
  if (attached.length > 0) return attached
  const out: TaskImage[] = []
  for (const m of (task.prompt ?? '').matchAll(MARKDOWN_IMAGE)) {
    const src = (m[2] ?? '').trim()
    if (src !== '') out.push({ alt: (m[1] ?? '').trim(), src })
  }
  return out
}

export function promptDisplayText(prompt: string): string {
  const text = (prompt ?? '')
    .replace(/!\[[^\]]*\]\([^)]*\)/g, '')
    .replace(/\n{3,}/g, '\n\n')
    .trim()
  return text === '' ? '-' : text
}

export function elapsedText(updatedAt: unknown, now: number): string {
  if (typeof updatedAt !== 'string' || updatedAt.trim() === '') return ''
  const s = updatedAt.trim()
  const at = /^\d+$/.test(s) ? Number(s) : Date.parse(s)
  if (Number.isNaN(at)) return ''
  // Whole minutes with the fraction dropped, toward zero: a clock a few seconds behind the
  // service's still reads as "less than a minute", a whole minute behind as no hint at all.
  const m = Math.trunc((now - at) / 60_000)
  if (m < 0) return ''
  if (m < 1) return '不到 1 分钟'
  if (m < 60) return `${m} 分钟`
  const h = Math.floor(m / 60)
  const r = m % 60
  return r === 0 ? `${h} 小时` : `${h} 小时 ${r} 分钟`
}

export function taskHint(task: TaskRecord, tasks: TaskRecord[], now: number): string {
  if (task.status === 'queued') {
    const n = tasks.filter((t) => t.status === 'running').length
    return n > 0 ? `前方 ${n} 个任务正在执行，当前任务会在空出槽位后自动开始。` : '等待调度器领取；如果长时间不动，请检查 Codex 连接或本地任务日志。'
  }
  if (task.status === 'running') {
    const elapsed = elapsedText(task.updatedAt, now)
    return elapsed ? `已执行约 ${elapsed}。` : '正在执行，等待 Codex 返回终态。'
  }
  return ''
}

export function timeText(value: unknown): string {
  if (value === undefined || value === null || value === '') return '-'
  const s = String(value)
  const d = /^\d+$/.test(s) ? new Date(Number(s)) : new Date(s)
  return Number.isNaN(d.getTime()) ? s : d.toLocaleString()
}

export function resultText(resultJson: unknown): string {
  const s = typeof resultJson === 'string' ? resultJson.trim() : ''
  if (s === '' || s === '{}') return ''
  try {
    return JSON.stringify(JSON.parse(s), null, 2)
  } catch {
    return resultJson as string
  }
}

// Which drop onto a column starts a flow; every other drop does nothing.
export function dropAction(status: string, column: BoardColumn): 'queue' | 'complete' | undefined {
  if (status === 'created' && column === 'queued') return 'queue'
  if (status === 'waiting_acceptance' && column === 'completed') return 'complete'
  return undefined
}

export const canEdit = (status: string) => status === 'created' || status === 'queued'
export const canQueue = (status: string) => status === 'created' || status === 'failed'
export const canComplete = (status: string) => status === 'waiting_acceptance'
export const canDelete = (status: string) => status !== 'running'
