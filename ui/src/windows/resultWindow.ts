export type ResultStatusTone = 'success' | 'warning' | 'neutral'

// Success wins: a status that reports a recovered failure is still good news.
export function resultStatusTone(status: string, requiresAccessibility: boolean): ResultStatusTone {
  if (status.includes('成功')) return 'success'
  if (requiresAccessibility || status.includes('失败') || status.includes('未完成')) return 'warning'
  return 'neutral'
}

