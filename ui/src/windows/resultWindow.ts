import type { ResultWindowPayload } from '../lib/desktop'

export type ResultStatusTone = 'success' | 'warning' | 'neutral'

// Success wins: a status that reports a recovered failure is still good news.
export function resultStatusTone(status: string, requiresAccessibility: boolean): ResultStatusTone {
  if (status.includes('成功')) return 'success'
  if (requiresAccessibility || status.includes('失败') || status.includes('未完成')) return 'warning'
  return 'neutral'
}

export function normalizeResultPayload(payload: unknown): ResultWindowPayload {
  const p = (payload ?? {}) as Partial<Record<keyof ResultWindowPayload, unknown>>
  return {
    text: typeof p.text === 'string' ? p.text : '',
    reason: typeof p.reason === 'string' ? p.reason : '',
    requiresAccessibility: Boolean(p.requiresAccessibility),
  }
}
