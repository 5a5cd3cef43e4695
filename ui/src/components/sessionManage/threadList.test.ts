import { describe, expect, it } from 'vitest'
import type { CodexThreadSummary } from '../../stores/sessionManage'
import { agentLine, isThreadRunning, threadTree, updatedTimeText } from './threadList'

const t = (id: string, over: Partial<CodexThreadSummary> = {}): CodexThreadSummary => ({ id, title: id, ...over })

describe('the thread list', () => {
  it('nests children under a loaded parent, keeps orphans as roots and keeps list order', () => {
    const tree = threadTree([t('c1', { parentThreadId: 'p' }), t('p'), t('orphan', { parentThreadId: 'gone' }), t('c2', { parentThreadId: 'p' })])
    expect(tree.map((n) => [n.thread.id, n.children.map((c) => c.id)])).toEqual([
      ['p', ['c1', 'c2']],
      ['orphan', []],
    ])
  })

  it.each<[string, Partial<CodexThreadSummary>, string]>([
    ['no parent', {}, ''],
    ['nickname and role', { parentThreadId: 'p', agentNickname: '小明', agentRole: 'reviewer' }, '小明 / reviewer · 父会话 p'],
    ['role only', { parentThreadId: 'p', agentRole: 'worker' }, 'worker · 父会话 p'],
    ['neither', { parentThreadId: 'p', agentNickname: '' }, '父会话 p'],
  ])('agent line with %s', (_, over, line) => {
    expect(agentLine(t('x', over))).toBe(line)
  })

  it('a running task session marks its thread running', () => {
    const sessions = [{ id: 's', status: 'running', externalThreadId: 'a' }, { id: 's2', status: 'completed', externalThreadId: 'b' }]
    expect([t('a'), t('b'), t('c', { status: 'running' })].map((x) => isThreadRunning(x, sessions))).toEqual([true, false, true])
  })

  it.each<[unknown, string | RegExp]>([
    ['', '-'],
    [undefined, '-'],
    ['not a date', 'not a date'],
    [1765879200000, new Date(1765879200000).toLocaleString()],
    ['1765879200000', new Date(1765879200000).toLocaleString()],
  ])('updated time %j', (value, expected) => {
    expect(updatedTimeText(value)).toBe(expected)
  })
})
