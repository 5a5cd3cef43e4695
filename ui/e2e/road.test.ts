// The hub's task board, session view and my apps on the whole road: the pages the real
// `tidewell --headless` serves on its built-in web site, in a browser page (whose origin the
// sidecar counts as the desktop's own), against its sidecar, task database, dispatcher, the Codex
// page double that runs each submitted turn and the pinned app-server. Nothing here stands in for
// the application; road_host holds it (tests/main_road/road_host.cpp).

import { expect, test, type Page } from '@playwright/test'
import path from 'node:path'
import { startRoadHost, type RoadHost } from './roadHost'
import { artifactsDir } from './support/paths'

let host: RoadHost

test.beforeAll(async () => {
  test.setTimeout(300_000)
  // Turns of about six seconds, so that the board is seen with the task running; a finished
  // earlier thread makes the workspace known to the application before the project is made.
  host = await startRoadHost(['--turn-step-ms', '1500', '--thread', '更早的会话=8'])
})

test.afterAll(async () => {
  if (host) expect(await host.close(), host.output()).toBe(0)
})

const go = (page: Page, label: string) => page.getByTestId('sidebar').getByRole('button', { name: label, exact: true }).click()
const column = (page: Page, status: string) => page.getByTestId('task-board').locator(`[data-column="${status}"]`)

async function openHub(page: Page) {
  await page.goto(`${host.world.siteUrl}/index.html?mode=hub`)
  await expect(page.getByTestId('sidebar')).toBeVisible()
  // As the board's warning asks: the status bar shows Codex connected before anything is queued.
  await expect(page.getByTestId('sidebar').getByRole('button', { name: 'Codex 已连接' })).toBeVisible({ timeout: 60_000 })
}

interface TaskRow {
  id: string
  title: string
  status: string
  externalThreadId: string
  lastError: string
}

// A confirmation is a toast; the same words may also stand on the page (the app card's status, the view's
// message), so look for them where the toast is drawn.
async function expectToast(page: Page, text: string): Promise<void> {
  await expect(page.getByRole('region', { name: /^Notifications/ }).getByText(text, { exact: true }).first()).toBeVisible()
}

async function tasksOf(projectId: string): Promise<TaskRow[]> {
  const r = await host.api('/v1/task-workspace/query', { projectId })
  expect(r.status, JSON.stringify(r.body)).toBe(200)
  return r.body.tasks as TaskRow[]
}

test('a task made on the board runs in Codex, its thread shows the final answer, and it is accepted; a hosted app lives and goes', async ({ page }) => {
  const { workspace } = host.world
  await openHub(page)

  // The project and its tasks, made on the board.
  await go(page, '任务管理')
  await expect(page.getByText('先创建项目并绑定工作空间', { exact: true })).toBeVisible()
  await page.getByRole('button', { name: '创建项目', exact: true }).click()
  const projectDialog = page.getByRole('dialog')
  await projectDialog.getByLabel('项目名称').fill('整条路')
  await projectDialog.getByLabel('项目工作空间').selectOption(workspace)
  await projectDialog.getByRole('button', { name: '创建', exact: true }).click()
  await expectToast(page, '项目已创建')
  await expect(page.getByLabel('工作空间', { exact: true })).toHaveValue(/.+/)

  const titles = ['整理登录页', '补充文档']
  for (const title of titles) {
    await column(page, 'created').getByRole('button', { name: '创建任务' }).click()
    const dialog = page.getByRole('dialog')
    await dialog.getByLabel('任务标题').fill(title)
    await dialog.getByLabel('任务内容').fill(`${title}：整条路上的任务。`)
    await dialog.getByRole('button', { name: '创建', exact: true }).click()
    await expect(dialog).toBeHidden()
  }
  await expect(column(page, 'created').getByTestId('task-card')).toHaveCount(2)

  // Queued by dragging its card onto the queued column, then followed by the board's own poll.
  const card = page.getByTestId('task-card').filter({ hasText: titles[0]! })
  await card.dragTo(column(page, 'queued'))
  await expectToast(page, '任务已进入排队')
  await expect(column(page, 'running').getByTestId('task-card').filter({ hasText: titles[0]! })).toBeVisible({ timeout: 90_000 })
  await expect(column(page, 'running')).toContainText(/已执行约 .+。|正在执行，等待 Codex 返回终态。/)
  await page.screenshot({ path: path.join(artifactsDir, 'road-board-running.png') })
  const waiting = column(page, 'waiting_acceptance').getByTestId('task-card').filter({ hasText: titles[0]! })
  await expect(waiting).toBeVisible({ timeout: 120_000 })
  await expect(column(page, 'created').getByTestId('task-card')).toHaveCount(1)
  await page.screenshot({ path: path.join(artifactsDir, 'road-board.png') })

  const everything = await host.api('/v1/task-workspace/query', {})
  const projects = everything.body.projects as Array<{ id: string; name: string; workspacePath: string }>
  expect(projects.map((p) => [p.name, p.workspacePath])).toEqual([['整条路', workspace]])
  const projectId = projects[0]!.id
  const ran = (await tasksOf(projectId)).find((t) => t.title === titles[0])!
  expect(ran.status).toBe('waiting_acceptance')
  expect(ran.externalThreadId).not.toBe('')
  // The double answers every turn with this text.
  const finalText = `已完成：${ran.externalThreadId.slice(0, 8)}`

  // Its thread in the session view: listed in the project's workspace, drawn as a chat.
  await go(page, '会话管理')
  const list = page.getByTestId('session-list')
  const item = list.getByTestId('thread-item').filter({ hasText: ran.externalThreadId })
  await expect(item).toBeVisible()
  await expect(list.getByTestId('thread-item').filter({ hasText: '更早的会话' })).toBeVisible()
  await item.click()
  const viewer = page.getByTestId('thread-viewer')
  await expect(viewer).toContainText(ran.externalThreadId)
  await expect(viewer.getByTestId('user-group')).toContainText(`${titles[0]}：整条路上的任务。`)
  await expect(viewer.getByTestId('codex-group').last()).toContainText(finalText)
  await expect(viewer.getByTestId('thread-status')).toHaveText('已连接')
  await page.screenshot({ path: path.join(artifactsDir, 'road-thread.png') })

  // Accepted on the board.
  await go(page, '任务管理')
  await waiting.getByRole('button', { name: '标记完成' }).click()
  await expectToast(page, '任务已标记完成')
  await expect(column(page, 'completed').getByTestId('task-card').filter({ hasText: titles[0]! })).toBeVisible()
  expect((await tasksOf(projectId)).find((t) => t.title === titles[0])!.status).toBe('completed')

  // A hosted app from a zip: created, opened in a window of the application, updated, deleted.
  await go(page, '我的应用')
  await expect(page.getByText('还没有应用', { exact: true })).toBeVisible()
  await page.getByRole('button', { name: '创建应用' }).first().click()
  const form = page.getByTestId('app-form')
  await form.getByPlaceholder('请输入应用名称').fill('演示站点')
  await form.getByRole('button', { name: '自动分配' }).click()
  await expect(form.getByRole('textbox', { name: '服务端口' })).toHaveValue(/^\d+$/)
  const port = Number(await form.getByRole('textbox', { name: '服务端口' }).inputValue())
  await form.locator('input[type="file"][accept^=".zip"]').setInputFiles(host.world.zips[0]!)
  await expect(form).toContainText('site-v1.zip')
  await form.getByRole('button', { name: '保存' }).click()
  await expectToast(page, '应用已创建。')
  const appCard = page.getByTestId('app-card').filter({ hasText: '演示站点' })
  await expect(appCard).toHaveCount(1)
  await expect(appCard).toContainText('本地托管')

  await appCard.getByRole('button', { name: '打开应用' }).click()
  await appCard.getByRole('menuitem', { name: '使用 Tidewell 打开' }).click()
  await expectToast(page, '已使用 Tidewell 打开。')
  await expect(appCard.getByTestId('app-status')).toHaveText('已启动')
  await expect.poll(() => served(port), { timeout: 20_000 }).toContain('<h1 id="version">v1</h1>')
  await appCard.getByRole('button', { name: '访问地址', exact: true }).click()
  await expect(appCard.getByRole('menu')).toContainText(`http://127.0.0.1:${port}`)
  await page.screenshot({ path: path.join(artifactsDir, 'road-my-apps.png') })
  await appCard.getByRole('button', { name: '访问地址', exact: true }).click()

  await appCard.getByRole('button', { name: '编辑应用' }).click()
  await expect(form).toContainText('不重新上传时会复用当前静态页面。')
  await form.getByPlaceholder('请输入应用名称').fill('演示站点二版')
  await form.locator('input[type="file"][accept^=".zip"]').setInputFiles(host.world.zips[1]!)
  await form.getByRole('button', { name: '保存' }).click()
  await expectToast(page, '应用已更新。')
  const updated = page.getByTestId('app-card').filter({ hasText: '演示站点二版' })
  await expect(updated).toHaveCount(1)
  await updated.getByRole('button', { name: '启动或重启服务' }).click()
  await expectToast(page, '服务已启动。')
  await expect.poll(() => served(port), { timeout: 20_000 }).toContain('<h1 id="version">v2</h1>')

  await updated.getByRole('button', { name: '删除应用' }).click()
  const confirm = page.getByRole('dialog')
  await expect(confirm).toContainText('演示站点二版')
  await confirm.getByRole('button', { name: '删除', exact: true }).click()
  await expectToast(page, '应用已删除。')
  await expect(page.getByText('还没有应用', { exact: true })).toBeVisible()
  await expect.poll(() => served(port), { timeout: 20_000 }).toBe('')
  // And the desktop's own list agrees.
  const left = await host.api('/v1/my-apps')
  expect(left.status).toBe(200)
  expect(left.body).toEqual([])
})

// What the app's own port serves for its entry page; empty once nothing answers.
async function served(port: number): Promise<string> {
  try {
    const r = await fetch(`http://127.0.0.1:${port}/index.html`)
    return r.ok ? await r.text() : ''
  } catch {
    return ''
  }
}
