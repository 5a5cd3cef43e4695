import { isPlainObject } from '../../lib/decode'

export interface AccessTokenRecord {
  id: string
  name: string
  token?: string
  expiresAt: string | null
  status: string
  createdAt: string | null
  revokedAt: string | null
  lastUsedAt: string | null
}

const textOrNull = (v: unknown) => (typeof v === 'string' ? v : null)

export function accessTokenRecord(value: unknown): AccessTokenRecord | undefined {
  if (!isPlainObject(value) || typeof value.id !== 'string') return undefined
  return {
    id: value.id,
    name: typeof value.name === 'string' ? value.name : '',
    ...(typeof value.token === 'string' && value.token !== '' ? { token: value.token } : {}),
    expiresAt: textOrNull(value.expiresAt),
    status: typeof value.status === 'string' ? value.status : '',
    createdAt: textOrNull(value.createdAt),
    revokedAt: textOrNull(value.revokedAt),
    lastUsedAt: textOrNull(value.lastUsedAt),
  }
}

export function accessTokenList(value: unknown): AccessTokenRecord[] {
  if (!Array.isArray(value)) throw new Error('授权码列表格式无效。')
  return value.map(accessTokenRecord).filter((r): r is AccessTokenRecord => r !== undefined)
}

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
