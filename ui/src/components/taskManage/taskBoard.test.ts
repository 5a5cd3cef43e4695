import { describe, expect, it } from 'vitest'
import type { TaskRecord } from '../../stores/sessionManage'
import { canComplete, canDelete, canEdit, canQueue, columnTasks, dropAction, elapsedText, promptDisplayText, resultText, taskHint, taskImages } from './taskBoard'

const task = (id: string, status: string, over: Partial<TaskRecord> = {}): TaskRecord => ({ id, projectId: 'p', title: id, prompt: '', status, ...over })

describe('the task board', () => {
  it('puts failed tasks in the created column, in store order', () => {
    const tasks = [task('a', 'failed'), task('b', 'queued'), task('c', 'created'), task('d', 'completed')]
    expect(columnTasks(tasks, 'created').map((t) => t.id)).toEqual(['a', 'c'])
    expect(columnTasks(tasks, 'queued').map((t) => t.id)).toEqual(['b'])
  })

  it.each<[string, boolean, boolean, boolean, boolean]>([
    ['created', true, true, false, true],
    ['queued', true, false, false, true],
    ['running', false, false, false, false],
    ['waiting_acceptance', false, false, true, true],
    ['completed', false, false, false, true],
    ['failed', false, true, false, true],
  ])('a %s card: edit %s, queue %s, complete %s, delete %s', (status, edit, queue, complete, remove) => {
    expect([canEdit(status), canQueue(status), canComplete(status), canDelete(status)]).toEqual([edit, queue, complete, remove])
  })

  it.each<[string, string, string | undefined]>([
    ['created', 'queued', 'queue'],
    ['failed', 'queued', undefined],
    ['waiting_acceptance', 'completed', 'complete'],
    ['created', 'completed', undefined],
  ])('dropping a %s task on %s', (status, column, action) => {
    expect(dropAction(status, column as 'queued')).toBe(action)
  })

  it('a prompt of only images shows a dash and its images; attachments win over prompt images', () => {
    const prompt = '![一](data:image/png;base64,AA "t")\n\n\n\n![ 二 ](https://x.dev/b.png)![](  )'
    expect(promptDisplayText(prompt)).toBe('-')
    expect(taskImages(task('a', 'created', { prompt }))).toEqual([
      { alt: '一', src: 'data:image/png;base64,AA' },
      { alt: '二', src: 'https://x.dev/b.png' },
    ])
    const attached = task('a', 'created', { prompt, attachments: [{ name: 'shot', dataUrl: 'data:image/png;base64,BB' }, { name: 'empty', dataUrl: '' }] })
    expect(taskImages(attached)).toEqual([{ alt: 'shot', src: 'data:image/png;base64,BB' }])
    expect(promptDisplayText('前\n\n\n\n后 ![x](y)')).toBe('前\n\n后')
  })

  it.each<[string, number, string]>([
    ['', 0, ''],
    ['garbage', 0, ''],
    ['2026-12-16T10:00:00Z', -1, '不到 1 分钟'],
    ['2026-12-16T10:00:00Z', -59_000, '不到 1 分钟'],
    ['2026-12-16T10:00:00Z', -60_000, ''],
    ['2026-12-16T10:00:00Z', 59_000, '不到 1 分钟'],
    ['2026-12-16T10:00:00Z', 59 * 60_000 + 59_000, '59 分钟'],
    ['2026-12-16T10:00:00Z', 120 * 60_000, '2 小时'],
    ['2026-12-16T10:00:00Z', 125 * 60_000, '2 小时 5 分钟'],
  ])('elapsed since %j after %i ms', (updatedAt, after, text) => {
    expect(elapsedText(updatedAt, Date.parse('2026-12-16T10:00:00Z') + after)).toBe(text)
  })

  it('hints of queued and running cards', () => {
    const now = Date.parse('2026-12-16T10:03:00Z')
    const running = task('r', 'running', { updatedAt: '2026-12-16T10:00:00Z' })
    const queued = task('q', 'queued')
    expect(taskHint(queued, [queued], now)).toBe('等待调度器领取；如果长时间不动，请检查 Codex 连接或本地任务日志。')
    expect(taskHint(queued, [queued, running, running], now)).toBe('前方 2 个任务正在执行，当前任务会在空出槽位后自动开始。')
    expect(taskHint(running, [running], now)).toBe('已执行约 3 分钟。')
    expect(taskHint(task('r', 'running', { updatedAt: '' }), [], now)).toBe('正在执行，等待 Codex 返回终态。')
    expect(taskHint(task('c', 'completed'), [], now)).toBe('')
  })

  it.each<[string, string]>([
    ['{}', ''],
    ['   ', ''],
    ['{"a":1}', '{\n  "a": 1\n}'],
    ['not json', 'not json'],
  ])('result %j', (json, text) => {
    expect(resultText(json)).toBe(text)
  })
})
