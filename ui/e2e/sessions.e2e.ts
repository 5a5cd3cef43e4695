import path from 'node:path'
import type { Page } from '@playwright/test'
import { expect, test } from './fixtures'
import { ok } from './support/desktopRpc'
import { artifactsDir } from './support/paths'

const at = '2026-12-16T10:00:00.000Z'
const project = { id: 'p1', name: '会话项目', workspacePath: '/work/demo', basePrompt: '', taskCount: 3, sessionCount: 1, createdAt: at, updatedAt: at }
const task = (id: string, title: string, status: string, over: Record<string, unknown> = {}) => ({
  id,
  projectId: 'p1',
  title,
  prompt: `${title}的说明`,
  attachments: [],
  status,
  currentSessionId: '',
  externalThreadId: '',
  lastError: '',
  resultJson: '{}',
  createdAt: at,
  updatedAt: at,
  ...over,
})
const aggregate = (tasks: unknown[]) => ({ projects: [project], tasks, sessions: [] })
const thread = (id: string, title: string, over: Record<string, unknown> = {}) => ({
  id,
  title,
  parentThreadId: '',
  agentNickname: '',
  agentRole: '',
  depth: 0,
  status: 'completed',
  updatedAt: '1765879200000',
  ...over,
})
const messages = [
  { messageOrder: 1, role: 'user', kind: 'user', title: '', content: '请修复登录', status: '', createdAt: '1765879200000' },
  { messageOrder: 2, role: 'assistant', kind: 'toolCall', title: 'exec_command', content: '{"cmd":"rg -n login src"}', status: 'completed', createdAt: '1765879201000' },
  { messageOrder: 3, role: 'assistant', kind: 'toolResult', title: '工具结果', content: 'Exit code: 0', status: 'completed', createdAt: '1765879204000' },
  { messageOrder: 4, role: 'assistant', kind: 'finalAnswer', title: '', content: '已修复。\n```ts\nlogin()\n```', status: '', createdAt: '1765879205000' },
]
const app = {
  id: 'app-1',
  name: '演示站点',
  logoDataUrl: '',
  accessType: 'local',
  port: 18123,
  remoteUrl: null,
  localUrl: 'http://127.0.0.1:18123',
  lanUrl: 'http://192.168.1.2:18123',
  publicUrl: '',
  openUrl: 'http://127.0.0.1:18123',
  publicSubdomain: null,
  serviceStatus: 'running',
  serviceMessage: '服务运行中。',
  createdAt: at,
  updatedAt: at,
}

const go = async (page: Page, label: string) => page.getByTestId('sidebar').getByRole('button', { name: label, exact: true }).click()

test.describe('sessions, tasks and my apps', () => {
  test('the task board shows the tasks the desktop holds and accepts a task through the sidecar', async ({ open, world }) => {
    const tasks = [
      task('t1', '实现登录', 'created'),
      task('t2', '修复崩溃', 'failed', { lastError: 'Codex 返回失败' }),
      task('t3', '验收页面', 'waiting_acceptance', { externalThreadId: 'thread-1' }),
    ]
    const params: unknown[] = []
    world.rpc.methods.set('loadWorkspaceData', (p) => (params.push(p), ok(aggregate(tasks))))
    world.rpc.methods.set('listCodexWorkspaces', () => ok([{ cwd: '/work/demo', title: 'demo', threadCount: 1, updatedAt: '1765879200000' }]))
    world.rpc.methods.set('completeTask', (p) => {
      params.push(p)
      return ok(aggregate([tasks[0], tasks[1], { ...tasks[2], status: 'completed' }]))
    })
    const page = await open('?mode=hub')
    await go(page, '任务管理')
    const board = page.getByTestId('task-board')
    await expect(board.locator('[data-column="created"] [data-testid="task-card"]')).toHaveCount(2)
    const failed = board.locator('[data-task-id="t2"]')
    await expect(failed).toContainText('失败')
    await expect(failed).toContainText('Codex 返回失败')
    await expect(failed.getByRole('button', { name: '进入排队中' })).toBeVisible()
    await expect(failed.getByRole('button', { name: '修改任务' })).toHaveCount(0)
    await page.screenshot({ path: path.join(artifactsDir, 'task-board.png') })

    await board.locator('[data-task-id="t3"]').getByRole('button', { name: '标记完成' }).click()
    await expect(page.getByText('任务已标记完成')).toBeVisible()
    await expect(board.locator('[data-column="completed"] [data-testid="task-card"]')).toHaveCount(1)
    expect(params).toContainEqual({ taskId: 't3' })

    await board.locator('[data-task-id="t1"]').click()
    const sheet = page.getByRole('dialog')
    await expect(sheet.getByRole('heading')).toHaveText('实现登录')
    await expect(sheet).toContainText('实现登录的说明')
    await expect(sheet).not.toContainText('执行结果')
  })

  test('the session view lists threads of the workspace and draws the selected thread as a chat', async ({ open, world }) => {
    world.rpc.methods.set('loadWorkspaceData', () => ok(aggregate([])))
    world.rpc.methods.set('listCodexWorkspaces', () => ok([{ cwd: '/work/demo', title: 'demo', threadCount: 2, updatedAt: '1765879200000' }]))
    const searches: unknown[] = []
    world.rpc.methods.set('listCodexThreads', (p) => {
      searches.push(p)
      return ok([thread('thread-1', '修复登录'), thread('thread-2', '子任务检查', { parentThreadId: 'thread-gone', agentNickname: '审阅', agentRole: 'reviewer' })])
    })
    world.rpc.methods.set('readCodexThreadMessages', () => ok({ id: 'thread-1', title: '修复登录', updatedAt: '1765879205000', messages }))
    const page = await open('?mode=hub')
    await go(page, '会话管理')
    const list = page.getByTestId('session-list')
    await expect(list.getByTestId('thread-item')).toHaveCount(2)
    await expect(list).toContainText('审阅 / reviewer · 父会话 thread-gone')
    await expect(list).toContainText('子任务')
    expect(searches[0]).toEqual({ workspaceCwd: '/work/demo', limit: 30, offset: 0, keyword: '' })

    const viewer = page.getByTestId('thread-viewer')
    await expect(viewer.getByTestId('thread-status')).toHaveText('已连接')
    await expect(viewer.getByTestId('thread-range')).toHaveText('1-4 / 4 条')
    await expect(viewer.getByTestId('user-group')).toHaveText('请修复登录')
    const codex = viewer.getByTestId('codex-group')
    await expect(codex).toContainText('已修复。')
    await expect(codex).toContainText('login()')
    await codex.getByRole('button', { name: '耗时 3秒' }).click()
    await expect(codex).toContainText('读取项目上下文')
    await expect(codex).toContainText('命令结果')
    await page.screenshot({ path: path.join(artifactsDir, 'session-manage.png') })
  })

  test('my apps lists the apps, opens one in the browser and checks the form before sending', async ({ open, world }) => {
    const calls: unknown[] = []
    world.rpc.methods.set('listMyApps', () => ok([app]))
    world.rpc.methods.set('openMyApp', (p) => (calls.push(p), ok({ ok: true })))
    const page = await open('?mode=hub')
    await go(page, '我的应用')
    const card = page.getByTestId('app-card')
    await expect(card).toHaveCount(1)
    await expect(card).toContainText('演示站点')
    await expect(card.getByTestId('app-status')).toHaveText('已启动')
    await card.getByRole('button', { name: '打开应用' }).click()
    await card.getByRole('menuitem', { name: '使用默认浏览器打开' }).click()
    await expect(page.getByText('已使用默认浏览器打开。')).toBeVisible()
    expect(calls).toEqual([{ target: 'browser', appId: 'app-1' }])
    await page.screenshot({ path: path.join(artifactsDir, 'my-apps.png') })

    await page.getByRole('button', { name: '创建应用' }).first().click()
    const form = page.getByTestId('app-form')
    await form.getByRole('textbox', { name: '应用名称' }).fill('新站点')
    await form.getByRole('textbox', { name: '服务端口' }).fill('80')
    await form.getByRole('button', { name: '保存' }).click()
    await expect(form.getByTestId('app-form-error')).toHaveText('请填写合法端口。')
    expect(world.rpc.seen).not.toContain('createMyApp')
  })
})
