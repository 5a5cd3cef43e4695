import type { AccessTokenRecord } from '../../lib/api/accessTokens'

export type { AccessTokenRecord } from '../../lib/api/accessTokens'

// The new record goes first; a row with the same id (an earlier listing) is dropped.
export const withRecordFirst = (list: AccessTokenRecord[], record: AccessTokenRecord) => [record, ...list.filter((r) => r.id !== record.id)]
export const withRecordReplaced = (list: AccessTokenRecord[], record: AccessTokenRecord) => list.map((r) => (r.id === record.id ? record : r))

export function expiryToIso(local: string): string | null {
  if (local.trim() === '') return null
  const t = new Date(local)
  return Number.isNaN(t.getTime()) ? local : t.toISOString()
}

export function formatTokenDate(value: string | null): string {
  if (value === null || value === '') return '无'
  const t = new Date(value)
  return Number.isNaN(t.getTime()) ? value : t.toLocaleString()
}

export function tokenStatus(status: string): { label: string; tone: string } {
  if (status === 'active') return { label: '有效', tone: 'bg-success/15 text-success' }
  if (status === 'expired') return { label: '已过期', tone: 'bg-warning/15 text-warning' }
  return { label: '已撤销', tone: 'bg-muted text-muted-foreground' }
}

export async function copyText(text: string) {
  const clipboard = (globalThis.navigator as Navigator | undefined)?.clipboard
  if (!clipboard || typeof clipboard.writeText !== 'function') throw new Error('当前环境不支持剪贴板写入。')
  await clipboard.writeText(text)
}
