import path from 'node:path'
import type { Page } from '@playwright/test'
import { expect, test } from './fixtures'
import { deliverEvent, type DesktopCommands } from './support/desktopBridge'
import { ok, type DesktopRpc } from './support/desktopRpc'
import { artifactsDir } from './support/paths'

// Every view of the hub and the three small windows in the light and in the dark theme, written
// as <view>-<theme>.png into the artefacts folder for a person to look at. Each view is waited
// for until it shows its content, so a picture never catches a half-loaded page.

const at = '2026-12-16T10:00:00.000Z'
const project = { id: 'p1', name: '会话项目', workspacePath: '/work/demo', basePrompt: '', taskCount: 3, sessionCount: 1, createdAt: at, updatedAt: at }
const task = (id: string, title: string, status: string, over: Record<string, unknown> = {}) => ({
  id, projectId: 'p1', title, prompt: `${title}的说明`, attachments: [], status, currentSessionId: '', externalThreadId: '', lastError: '', resultJson: '{}', createdAt: at, updatedAt: at, ...over,
})
const thread = (id: string, title: string) => ({ id, title, parentThreadId: '', agentNickname: '', agentRole: '', depth: 0, status: 'completed', updatedAt: '1765879200000' })
const messages = [
  { messageOrder: 1, role: 'user', kind: 'user', title: '', content: '请修复登录', status: '', createdAt: '1765879200000' },
  { messageOrder: 2, role: 'assistant', kind: 'finalAnswer', title: '', content: '已修复。\n```ts\nlogin()\n```', status: '', createdAt: '1765879205000' },
]
const myApp = {
  id: 'app-1', name: '演示站点', logoDataUrl: '', accessType: 'local', port: 18123, remoteUrl: null, localUrl: 'http://127.0.0.1:18123', lanUrl: '', publicUrl: '', openUrl: 'http://127.0.0.1:18123',
  publicSubdomain: null, serviceStatus: 'running', serviceMessage: '服务运行中。', createdAt: at, updatedAt: at,
}
const privateModels = [
  { id: 'p1', capability: 'text', displayName: '通义千问 Plus', vendorKey: 'qwen', modelKey: 'qwen-plus', modelName: 'qwen-plus', baseUrl: 'https://dashscope.aliyuncs.com/compatible-mode/v1', provider: 'openai-compatible', enabled: true, isDefault: true, hasApiKey: true },
  { id: 'p2', capability: 'text', displayName: '自建中转', modelName: 'gpt-4o-mini', baseUrl: 'https://relay.example/v1', provider: 'openai-compatible', enabled: false, isDefault: false, hasApiKey: false },
]
const catalog = [
  { id: 'p1', displayName: '通义千问 Plus', capability: 'text', enabled: true, isDefault: true },
  { id: 'asr-local', displayName: '本机识别', capability: 'asr', enabled: true, isDefault: true },
]

function furnish(desktop: DesktopCommands, rpc: DesktopRpc, theme: string) {
  desktop.config.set('tidewell.settings.v1', { themeMode: theme })
  desktop.config.set('tidewell.voicePolish.v1', {
    textModelId: 'p1',
    dictionary: [{ word: 'Tidewell', createdAt: at }],
    history: [{ id: 'v1', sourceText: '今天下午三点开会', outputText: '今天下午三点开会。', contextApp: 'Notes', createdAt: at }],
    styleInstruction: '',
  })
  desktop.handlers.set('list_public_model_catalog', () => catalog)
  desktop.handlers.set('list_private_models', () => privateModels)
  desktop.handlers.set('get_login_launch', () => false)
  desktop.handlers.set('get_public_api_tunnel_status', () => ({ enabled: false, subdomain: null, publicUrl: null, running: false }))
  desktop.handlers.set('get_last_result_window_payload', () => null)
  rpc.methods.set('loadWorkspaceData', () =>
    ok({ projects: [project], tasks: [task('t1', '实现登录', 'created'), task('t2', '修复崩溃', 'failed', { lastError: 'Codex 返回失败' }), task('t3', '验收页面', 'waiting_acceptance')], sessions: [] }),
  )
  rpc.methods.set('listCodexWorkspaces', () => ok([{ cwd: '/work/demo', title: 'demo', threadCount: 1, updatedAt: '1765879200000' }]))
  rpc.methods.set('listCodexThreads', () => ok([thread('thread-1', '修复登录')]))
  rpc.methods.set('readCodexThreadMessages', () => ok({ id: 'thread-1', title: '修复登录', updatedAt: '1765879205000', messages }))
  rpc.methods.set('listMyApps', () => ok([myApp]))
}

async function inTheme(page: Page, theme: string) {
  if (theme === 'dark') await expect(page.locator('html')).toHaveClass(/dark/)
  else await expect(page.locator('html')).not.toHaveClass(/dark/)
}

const shot = (name: string, theme: string) => path.join(artifactsDir, `${name}-${theme}.png`)

// What each view shows once it has its content.
const views: { path: string; ready: (page: Page) => Promise<void> }[] = [
  { path: '/voice-polish', ready: (p) => expect(p.getByTestId('voice-history-item').first()).toContainText('今天下午三点开会。') },
  { path: '/voice-polish/dictionary', ready: (p) => expect(p.getByTestId('route-view')).toContainText('Tidewell') },
  { path: '/text-polish', ready: (p) => expect(p.getByTestId('text-polish-message')).toBeVisible() },
  { path: '/shortcut-binding', ready: (p) => expect(p.getByTestId('route-view')).toContainText('还没有快捷键绑定') },
  { path: '/session-manage', ready: (p) => expect(p.getByTestId('thread-viewer')).toContainText('已修复。') },
  { path: '/task-manage', ready: (p) => expect(p.getByTestId('task-board')).toContainText('Codex 返回失败') },
  { path: '/permission', ready: (p) => expect(p.getByTestId('route-view')).toContainText('声音与画面') },
  { path: '/model-manage', ready: (p) => expect(p.getByTestId('model-row-p2')).toContainText('缺 API Key') },
  { path: '/my-app', ready: (p) => expect(p.getByTestId('app-card')).toContainText('演示站点') },
  { path: '/http-api-doc', ready: (p) => expect(p.getByTestId('doc-badges')).toContainText('OpenAPI 3') },
  { path: '/settings', ready: (p) => expect(p.getByTestId('route-view')).toContainText('App 授权码') },
]

for (const theme of ['light', 'dark']) {
  test.describe(`the ${theme} theme`, () => {
    test(`every hub view in the ${theme} theme`, async ({ open, page, desktop, world }) => {
      test.setTimeout(120_000)
      furnish(desktop, world.rpc, theme)
      await open('?mode=hub')
      for (const v of views) {
        await page.goto(`http://127.0.0.1:1421${v.path}?mode=hub`)
        await expect(page.getByTestId('splash')).toHaveCount(0)
        await v.ready(page)
        await inTheme(page, theme)
        await page.screenshot({ path: shot(`view-${v.path.slice(1).replace(/\//g, '-')}`, theme) })
      }
    })

    test(`the floating, toast and result windows in the ${theme} theme`, async ({ open, page, desktop, world }) => {
      furnish(desktop, world.rpc, theme)
      await page.setViewportSize({ width: 280, height: 86 })
      await open('?mode=main')
      const bar = page.getByRole('status', { name: '语音输入悬浮条' })
      await deliverEvent(page, 'floating-voice-state', { phase: 'recording', message: '正在录音' })
      await deliverEvent(page, 'floating-voice-level', { rmsLevel: 0.05, peakLevel: 0.2 })
      await expect(bar).toHaveAttribute('data-state', 'recording')
      await inTheme(page, theme)
      await page.screenshot({ path: shot('floating', theme), omitBackground: true })

      await page.setViewportSize({ width: 460, height: 86 })
      await page.goto('http://127.0.0.1:1421/index.html?mode=toast')
      await expect(page.getByTestId('root-view')).toContainText('Tidewell')
      await deliverEvent(page, 'toast-message', { message: '语音识别失败：没有检测到声音。' })
      await expect(page.getByTestId('toast-message')).toHaveText('语音识别失败：没有检测到声音。')
      await inTheme(page, theme)
      await page.screenshot({ path: shot('toast', theme), omitBackground: true })

      await page.setViewportSize({ width: 520, height: 320 })
      await page.goto('http://127.0.0.1:1421/index.html?mode=result')
      await expect(page.getByRole('button', { name: '重试 AI 润色' })).toBeEnabled()
      await page.evaluate(() =>
        (window as unknown as { __TarvikRenderResult(p: unknown): void }).__TarvikRenderResult({
          text: '今天下午三点开会。',
          reason: '未能粘贴到前台应用：需要辅助功能权限。',
          requiresAccessibility: true,
        }),
      )
      await expect(page.getByTestId('result-text')).toHaveValue('今天下午三点开会。')
      await inTheme(page, theme)
      await page.screenshot({ path: shot('result', theme), omitBackground: true })
    })
  })
}
