// How the session list arranges Codex threads: sub-agent threads nest under a loaded parent, and a
// thread counts as running while a task session drives it even when Codex has not said so yet.

import type { CodexThreadSummary, SessionRecord } from '../../stores/sessionManage'

export interface ThreadNode {
  thread: CodexThreadSummary
  children: CodexThreadSummary[]
}

export function threadTree(threads: CodexThreadSummary[]): ThreadNode[] {
  const ids = new Set(threads.map((t) => t.id))
  const roots = threads.filter((t) => !t.parentThreadId || !ids.has(t.parentThreadId))
  // One pass over the threads: a scan per root grew with the square of the list.
  const byParent = new Map<CodexThreadSummary['parentThreadId'], CodexThreadSummary[]>()
  for (const t of threads) {
    const siblings = byParent.get(t.parentThreadId)
    if (siblings) siblings.push(t)
    else byParent.set(t.parentThreadId, [t])
  }
  // Copied so that roots sharing an id still each hold a list of their own.
  return roots.map((root) => ({ thread: root, children: [...(byParent.get(root.id) ?? [])] }))
}

export function isThreadRunning(thread: CodexThreadSummary, sessions: SessionRecord[]): boolean {
  return thread.status === 'running' || sessions.some((s) => s.status === 'running' && s.externalThreadId === thread.id)
}

export function agentLine(thread: CodexThreadSummary): string {
  if (!thread.parentThreadId) return ''
  const who = [thread.agentNickname, thread.agentRole].filter((x): x is string => typeof x === 'string' && x !== '').join(' / ')
  return who === '' ? `父会话 ${thread.parentThreadId}` : `${who} · 父会话 ${thread.parentThreadId}`
}

export function updatedTimeText(value: unknown): string {
  if (value === undefined || value === null || value === '') return '-'
  let date: Date
  if (typeof value === 'number' && value > 0) date = new Date(value)
  else if (typeof value === 'string' && /^\d+$/.test(value.trim()) && Number(value) > 0) date = new Date(Number(value))
  else date = new Date(String(value))
  return Number.isNaN(date.getTime()) ? String(value) : date.toLocaleString()
}
