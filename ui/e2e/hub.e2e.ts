import path from 'node:path'
import type { Page } from '@playwright/test'
import { expect, test } from './fixtures'
import { deliverEvent } from './support/desktopBridge'
import { CONNECTED, codexStatus, ok, refuse } from './support/desktopRpc'
import { artifactsDir } from './support/paths'

const sidebar = (page: Page) => page.getByTestId('sidebar')
const heading = (page: Page) => page.getByTestId('route-view').getByRole('heading')
const dialog = (page: Page) => page.getByTestId('codex-dialog')
// The router keeps the page's query (the window mode) when it redirects; the route is the path.
const atPath = (path: string) => (url: URL) => url.pathname === path

test.describe('the hub', () => {
  test('loads on "/voice-polish", ends its splash and reaches every route from the sidebar', async ({ open }) => {
    const page = await open('?mode=hub')
    await expect(page.getByTestId('splash')).toHaveCount(0)
    await expect(page).toHaveURL(atPath('/voice-polish'))
    await expect(page.locator('html')).toHaveAttribute('data-window-mode', 'hub')
    await expect(heading(page)).toHaveText('语音转文字润色')
    await expect(sidebar(page).getByText('Vibe Coding 助手')).toBeVisible()

    const routes = [
      ['语音转文字润色', '/voice-polish', '语音转文字润色'],
      ['润色', '/text-polish', '润色'],
      ['快捷键绑定', '/shortcut-binding', '快捷键绑定'],
      ['会话管理', '/session-manage', '会话管理'],
      ['任务管理', '/task-manage', '任务管理'],
      ['权限管理', '/permission', '权限管理'],
      ['模型管理', '/model-manage', '模型管理'],
      ['我的应用', '/my-app', '我的应用'],
      ['系统设置', '/settings', '系统设置'],
      ['HTTP 服务已连接', '/http-api-doc', 'HTTP API 文档'],
    ] as const
    for (const [label, url, title] of routes) {
      await sidebar(page).getByRole('button', { name: label, exact: true }).click()
      await expect(page).toHaveURL(atPath(url))
      await expect(heading(page)).toHaveText(title)
    }
    await expect(sidebar(page).locator('[data-active="true"]')).toHaveCount(0)
  })

  test('below 768 pixels a row of icon buttons replaces the sidebar', async ({ open, page }) => {
    await page.setViewportSize({ width: 700, height: 640 })
    await open('?mode=hub')
    const nav = page.getByRole('navigation', { name: '移动端主导航' })
    await expect(nav).toBeVisible()
    await expect(sidebar(page)).toBeHidden()
    await nav.getByRole('button', { name: '任务管理' }).click()
    await expect(page).toHaveURL(atPath('/task-manage'))
    await nav.getByRole('button', { name: 'HTTP API 文档' }).click()
    await expect(heading(page)).toHaveText('HTTP API 文档')
    await nav.getByRole('button', { name: 'Codex 检测中' }).click()
    await expect(dialog(page).getByRole('heading')).toHaveText('Codex 已连接')
  })

  test('lands on "/voice-polish" from any path and follows "hub-switch-view"', async ({ open }) => {
    const page = await open('?mode=hub')
    for (const target of ['/', '/no-such-view']) {
      await page.goto(`http://127.0.0.1:1421${target}`)
      await expect(page).toHaveURL(atPath('/voice-polish'))
    }
    await expect(heading(page)).toHaveText('语音转文字润色')
    await deliverEvent(page, 'hub-switch-view', 'dictionary')
    await expect(page).toHaveURL(atPath('/voice-polish/dictionary'))
    await expect(heading(page)).toHaveText('词典列表')
    await expect(sidebar(page).locator('[data-active="true"]')).toHaveText('语音转文字润色')
    await deliverEvent(page, 'hub-switch-view', 'myApp')
    await deliverEvent(page, 'hub-switch-view', 'settings')
    await expect(page).toHaveURL(atPath('/settings'))
  })

  test('reads the stored theme, switches it and writes the settings document', async ({ open, desktop }) => {
    desktop.config.set('tidewell.settings.v1', { themeMode: 'light' })
    const page = await open('?mode=hub')
    await expect(page.getByTestId('splash')).toHaveCount(0)
    await expect(page.locator('html')).not.toHaveClass(/dark/)
    await expect(sidebar(page).getByText('浅色')).toBeVisible()
    await page.screenshot({ path: path.join(artifactsDir, 'hub-light.png') })
    await page.getByTestId('theme-switch').click()
    await expect(page.locator('html')).toHaveClass(/dark/)
    await expect(sidebar(page).getByText('深色')).toBeVisible()
    await page.screenshot({ path: path.join(artifactsDir, 'hub-dark.png') })
    expect(desktop.config.get('tidewell.settings.v1')).toMatchObject({ themeMode: 'dark', taskConcurrencyLimit: 3 })
    expect(desktop.calls.map((c) => c.name)).toContain('start_local_config_watch')
  })
})

test.describe('the App access-token approval', () => {
  const answers = (desktop: { calls: { name: string; args: Record<string, unknown> }[] }) =>
    desktop.calls.filter((c) => c.name === 'respond_public_api_access_token_request').map((c) => c.args)

  test('shows the latest request and answers it', async ({ open, desktop }) => {
    desktop.handlers.set('respond_public_api_access_token_request', () => null)
    const page = await open('?mode=hub')
    await expect(page.getByTestId('splash')).toHaveCount(0)
    const approval = page.getByTestId('access-token-dialog')
    await deliverEvent(page, 'public-api-access-token-requested', { requestId: 'req-1', name: '浏览器插件', expiresAt: '2027-01-01T00:00:00Z' })
    await expect(approval).toContainText('2027-01-01T00:00:00Z')
    await deliverEvent(page, 'public-api-access-token-requested', { requestId: 'req-2', name: '' })
    await expect(approval.getByRole('heading')).toHaveText('是否确认授权')
    await expect(approval.locator('dd')).toHaveText(['-', '永久有效', 'req-2'])
    await approval.getByRole('button', { name: '确认授权' }).click()
    await expect(approval).toHaveCount(0)
    await deliverEvent(page, 'public-api-access-token-requested', { requestId: 'req-3', name: '插件' })
    await page.keyboard.press('Escape')
    await expect(approval).toHaveCount(0)
    expect(answers(desktop)).toEqual([
      { requestId: 'req-2', approved: true },
      { requestId: 'req-3', approved: false },
    ])
  })

  test('says where a request comes from on a line of its own, and "-" for a missing id or name', async ({ open, desktop }) => {
    desktop.handlers.set('respond_public_api_access_token_request', () => null)
    const page = await open('?mode=hub')
    await expect(page.getByTestId('splash')).toHaveCount(0)
    const approval = page.getByTestId('access-token-dialog')
    const origin = approval.getByTestId('access-token-origin')
    await deliverEvent(page, 'public-api-access-token-requested', { requestId: 'req-4', name: 'Chrome 插件', expiresAt: null, origin: 'chrome-extension://abcdefghijklmnop' })
    await expect(origin).toHaveText('来源：chrome-extension://abcdefghijklmnop')
    await expect(approval.locator('dd')).toHaveText(['Chrome 插件', '永久有效', 'req-4'])
    // Below the three rows, not beside any of them.
    const lastRow = (await approval.locator('dd').last().boundingBox())!
    const line = (await origin.boundingBox())!
    expect(line.y).toBeGreaterThanOrEqual(lastRow.y + lastRow.height)
    // A desktop of before the origin sends none.
    await deliverEvent(page, 'public-api-access-token-requested', { requestId: 'req-5', name: '插件', expiresAt: null })
    await expect(origin).toHaveText('来源：未知')
    await deliverEvent(page, 'public-api-access-token-requested', { expiresAt: null, origin: null })
    await expect(approval.locator('dd')).toHaveText(['-', '永久有效', '-'])
    await expect(origin).toHaveText('来源：未知')
    await approval.getByRole('button', { name: '拒绝' }).click()
    await expect(approval).toHaveCount(0)
    expect(answers(desktop)).toEqual([{ requestId: '', approved: false }])
  })

  test('a refused answer still closes the dialog', async ({ open, desktop }) => {
    desktop.handlers.set('respond_public_api_access_token_request', () => {
      throw '授权申请已失效，请重新发起。'
    })
    const page = await open('?mode=hub')
    await deliverEvent(page, 'public-api-access-token-requested', { requestId: 'req-9', name: '插件' })
    await page.getByTestId('access-token-dialog').getByRole('button', { name: '拒绝' }).click()
    await expect(page.getByTestId('access-token-dialog')).toHaveCount(0)
    expect(answers(desktop)).toEqual([{ requestId: 'req-9', approved: false }])
  })
})

test.describe('the Codex connection', () => {
  const cases = [
    { status: CONNECTED, label: 'Codex 已连接', title: 'Codex 已连接', buttons: ['重启 Codex', '知道了'] },
    { status: codexStatus({}), label: 'Codex 未连接', title: 'Codex 未连接', buttons: ['稍后处理', '重启 Codex'] },
    { status: codexStatus({ state: 'blocked', reasonCode: 'CODEX_CDP_BLOCKED', message: '调试端口被占用。' }), label: 'Codex 连接受阻', title: 'Codex 连接受阻', buttons: ['稍后处理', '重启 Codex'] },
    { status: codexStatus({ state: 'unsupported', canRestart: false, reasonCode: 'UNSUPPORTED', message: '此系统不支持。' }), label: 'Codex 不受支持', title: '当前平台不支持 Codex 连接', buttons: ['知道了'] },
    { status: codexStatus({ state: 'restarting', canRestart: false, message: '正在重启。' }), label: 'Codex 重启中', title: '正在重启 Codex', buttons: ['重启中'] },
  ]
  for (const c of cases) {
    test(`"${c.label}" follows the sidecar's answer`, async ({ open, world }) => {
      world.rpc.methods.set('getCodexConnection', () => ok(c.status))
      const page = await open('?mode=hub')
      await expect(page.getByTestId('codex-status')).toHaveText('Codex 检测中')
      await page.getByTestId('codex-status').click()
      await expect(page.getByTestId('codex-status')).toHaveText(c.label)
      await expect(dialog(page).getByRole('heading')).toHaveText(c.title)
      await expect(dialog(page).getByRole('button')).toHaveText(c.buttons)
    })
  }

  test('a failed status request shows the state as unknown with its text', async ({ open, world }) => {
    world.rpc.methods.set('getCodexConnection', () => refuse('CODEX_CONNECTION_STATE_FAILED', '读取 Codex 连接状态失败。'))
    const page = await open('?mode=hub')
    await page.getByTestId('codex-status').click()
    await expect(page.getByTestId('codex-status')).toHaveText('Codex 状态未知')
    await expect(dialog(page).getByRole('heading')).toHaveText('暂时无法获取 Codex 状态')
    await expect(page.getByTestId('codex-dialog-note')).toContainText('读取 Codex 连接状态失败。（错误码：CODEX_CONNECTION_STATE_FAILED，请求 ID：')
  })

  test('opens by itself at the first outage of the poll, once', async ({ open, world, page }) => {
    world.rpc.methods.set('getCodexConnection', () => ok(codexStatus({})))
    await page.clock.install()
    await open('?mode=hub')
    await expect(dialog(page)).toHaveCount(0)
    await page.clock.fastForward(10_000)
    await expect(dialog(page).getByRole('heading')).toHaveText('Codex 未连接')
    await dialog(page).getByRole('button', { name: '稍后处理' }).click()
    await expect(dialog(page)).toHaveCount(0)
    await page.clock.fastForward(10_000)
    await expect(page.getByTestId('codex-status')).toHaveText('Codex 未连接')
    await expect(dialog(page)).toHaveCount(0)
  })

  test('a restart that reconnects ends in the success dialog', async ({ open, world, page }) => {
    let status = codexStatus({})
    world.rpc.methods.set('getCodexConnection', () => ok(status))
    world.rpc.methods.set('restartCodex', () => {
      status = codexStatus({ state: 'restarting', canRestart: false, message: '正在重启。' })
      return ok({ accepted: true, state: 'restarting' })
    })
    await page.clock.install()
    await open('?mode=hub')
    await page.getByTestId('codex-status').click()
    await dialog(page).getByRole('button', { name: '重启 Codex' }).click()
    await expect(dialog(page).getByRole('heading')).toHaveText('正在重启 Codex')
    await expect(dialog(page).getByRole('button', { name: '重启中' })).toBeDisabled()
    await expect(page.getByTestId('codex-status')).toHaveText('Codex 重启中')
    await page.keyboard.press('Escape') // cannot close while the outcome is awaited
    await expect(dialog(page)).toBeVisible()
    status = CONNECTED
    // A status request still on its way when the clock moves answers "restarting", and the tick
    // joins it instead of asking again: the clock moves on until a later tick asks anew.
    await expect(async () => {
      await page.clock.fastForward(10_000)
      await expect(dialog(page).getByRole('heading')).toHaveText('Codex 已重新连接', { timeout: 1_000 })
    }).toPass({ timeout: 7_000 }) // fewer ticks than the 90 s the restart may take
    await dialog(page).getByRole('button', { name: '完成' }).click()
    await expect(dialog(page)).toHaveCount(0)
    await expect(page.getByTestId('codex-status')).toHaveText('Codex 已连接')
    expect(world.rpc.seen).toContain('restartCodex')
  })

  test('a refused restart shows the failure dialog with the service text', async ({ open, world }) => {
    world.rpc.methods.set('getCodexConnection', () => ok(codexStatus({})))
    world.rpc.methods.set('restartCodex', () => refuse('CODEX_RESTART_FAILED', 'Codex 重启失败：无法启动 Codex。'))
    const page = await open('?mode=hub')
    await page.getByTestId('codex-status').click()
    await dialog(page).getByRole('button', { name: '重启 Codex' }).click()
    await expect(dialog(page).getByRole('heading')).toHaveText('Codex 重启失败')
    await expect(page.getByTestId('codex-dialog-note')).toContainText('Codex 重启失败：无法启动 Codex。（错误码：CODEX_RESTART_FAILED，请求 ID：')
    await expect(dialog(page).getByRole('button')).toHaveText(['取消', '重试'])
  })

  test('a restart that never reconnects fails after 90 s', async ({ open, world, page }) => {
    world.rpc.methods.set('getCodexConnection', () => ok(codexStatus({})))
    world.rpc.methods.set('restartCodex', () => {
      world.rpc.methods.set('getCodexConnection', () => ok(codexStatus({ state: 'restarting', canRestart: false, message: '正在重启。' })))
      return ok({ accepted: true, state: 'restarting' })
    })
    await page.clock.install()
    await open('?mode=hub')
    await page.getByTestId('codex-status').click()
    await dialog(page).getByRole('button', { name: '重启 Codex' }).click()
    await expect(dialog(page).getByRole('heading')).toHaveText('正在重启 Codex')
    await page.clock.fastForward(90_000)
    await expect(dialog(page).getByRole('heading')).toHaveText('Codex 重启失败')
    await expect(page.getByTestId('codex-dialog-note')).toHaveText('Codex 重启超过 90 秒仍未恢复连接，请重新检测状态或再次重试。')
  })
})

test.describe('the service', () => {
  test('in a browser, a service that goes away shows the overlay until it is back', async ({ open, world, page }) => {
    await page.clock.install()
    await open('?mode=hub', 'browser')
    await expect(page.getByTestId('service-status')).toHaveText('HTTP 服务已连接')
    await expect(page.getByTestId('service-overlay')).toHaveCount(0)
    await expect(page.getByTestId('splash')).toHaveCount(0)
    await world.sidecar.stop()
    await page.clock.fastForward(30_000)
    await expect(page.getByTestId('service-overlay')).toContainText('HTTP 服务未连接')
    await expect(page.getByTestId('service-overlay')).toContainText('当前 Web 页面无法连接 Tidewell HTTP 服务。服务恢复后，这层提示会自动消失。')
    await expect(page.getByTestId('service-status')).toHaveText('HTTP 服务未连接')
    await page.getByTestId('service-status').click()
    await expect(heading(page)).toHaveText('HTTP API 文档')
    await expect(page.getByTestId('service-overlay')).toHaveCount(0)
    await sidebar(page).getByRole('button', { name: '会话管理' }).click()
    await expect(page.getByTestId('service-overlay')).toBeVisible()
    await world.sidecar.start()
    await page.clock.fastForward(1_000)
    await expect(page.getByTestId('service-overlay')).toHaveCount(0)
    await expect(page.getByTestId('service-status')).toHaveText('HTTP 服务已连接')
  })

  test('in the desktop, the splash covers the hub until the service first answers', async ({ open, world, page }) => {
    await world.sidecar.stop()
    await page.clock.install()
    await open('?mode=hub')
    await expect(page.getByTestId('splash')).toContainText('正在加载本机服务，请稍后')
    await page.clock.fastForward(3_000)
    await expect(page.getByTestId('splash')).toBeVisible()
    await world.sidecar.start()
    await page.clock.fastForward(1_000)
    await expect(page.getByTestId('splash')).toHaveCount(0)
    await expect(page.getByTestId('service-overlay')).toHaveCount(0)
  })
})

test.describe('window modes', () => {
  const modes = [
    { query: '?mode=main', root: 'FloatingWindow', mode: 'main', size: { width: 280, height: 86 } },
    { query: '?mode=toast', root: 'ToastWindow', mode: 'toast', size: { width: 460, height: 86 } },
    { query: '?mode=result', root: 'ResultWindow', mode: 'result', size: { width: 520, height: 320 } },
    { query: '?mode=hub', root: 'MainLayout', mode: 'hub' },
    { query: '?mode=MAIN', root: 'MainLayout', mode: 'hub' },
    { query: '?mode=', root: 'MainLayout', mode: 'hub' },
    { query: '', root: 'MainLayout', mode: 'hub' },
  ]
  for (const m of modes) {
    test(`"${m.query || 'no mode'}" shows ${m.root}`, async ({ open, page }) => {
      if (m.size) await page.setViewportSize(m.size)
      await open(m.query)
      await expect(page.getByTestId('root-view')).toHaveAttribute('data-root', m.root)
      await expect(page.locator('html')).toHaveAttribute('data-window-mode', m.mode)
      if (m.size) await page.screenshot({ path: path.join(artifactsDir, `window-${m.mode}.png`), omitBackground: true })
    })
  }
})
