import path from 'node:path'
import type { Page } from '@playwright/test'
import { expect, test } from './fixtures'
import { artifactsDir } from './support/paths'

const view = (page: Page) => page.getByTestId('route-view')
const CATALOG = [
  { id: 'asr-local', displayName: '本机识别', capability: 'asr', enabled: true, isDefault: true },
  { id: 'text-local', displayName: '本机文本', capability: 'text', enabled: true, isDefault: true },
]

test.describe('the hub views', () => {
  test.beforeEach(({ desktop }) => {
    desktop.handlers.set('list_public_model_catalog', () => CATALOG)
    desktop.handlers.set('list_private_models', () => [])
  })

  const loads = [
    { path: '/voice-polish', texts: ['语音转文字润色', '语音处理已准备好', '还没有语音处理历史'] },
    { path: '/voice-polish/dictionary', texts: ['词典列表', '还没有词典词条'] },
    { path: '/text-polish', texts: ['润色', '还没有润色历史。'] },
    { path: '/shortcut-binding', texts: ['快捷键绑定', '还没有快捷键绑定'] },
    { path: '/permission', texts: ['权限管理', '系统权限', '运行能力', '声音与画面'] },
    { path: '/model-manage', texts: ['模型管理', '文本大模型', '还没有文本大模型'] },
    { path: '/settings', texts: ['系统设置', '界面主题', 'App 授权码'] },
    { path: '/http-api-doc', texts: ['HTTP API 文档', '远程访问地址', '授权当前 Web 会话'] },
  ]
  for (const l of loads) {
    test(`"${l.path}" loads against the service`, async ({ open, page }) => {
      await open('?mode=hub')
      await page.goto(`http://127.0.0.1:1421${l.path}?mode=hub`)
      for (const t of l.texts) await expect(view(page)).toContainText(t)
      await page.screenshot({ path: path.join(artifactsDir, `view-${l.path.slice(1).replace(/\//g, '-')}.png`) })
    })
  }

  test('the model manage view lists the private models and opens the form with its vendor presets', async ({ desktop, open, page }) => {
    desktop.handlers.set('list_private_models', () => [
      { id: 'p1', capability: 'text', displayName: '通义千问 Plus', vendorKey: 'qwen', modelKey: 'qwen-plus', modelName: 'qwen-plus', baseUrl: 'https://dashscope.aliyuncs.com/compatible-mode/v1', provider: 'openai-compatible', enabled: true, isDefault: true, hasApiKey: true },
      { id: 'p2', capability: 'text', displayName: '自建中转', modelName: 'gpt-4o-mini', baseUrl: 'https://relay.example/v1', provider: 'openai-compatible', enabled: false, isDefault: false, hasApiKey: false },
    ])
    await open('?mode=hub')
    await page.goto('http://127.0.0.1:1421/model-manage?mode=hub')
    await expect(page.getByTestId('model-row-p1')).toContainText('默认')
    await expect(page.getByTestId('model-row-p2')).toContainText('缺 API Key')
    await expect(page.getByTestId('model-tab-text')).toContainText('2')
    await page.screenshot({ path: path.join(artifactsDir, 'view-model-manage-list.png') })
    await page.getByTestId('model-row-p1').getByRole('button', { name: '编辑' }).click()
    await expect(page.getByTestId('model-form-vendor')).toHaveValue('qwen')
    await expect(page.getByTestId('model-form')).toContainText('密钥已保存在本地配置中；留空会保留原密钥，填写则轮换密钥。')
    await page.screenshot({ path: path.join(artifactsDir, 'view-model-manage-form.png') })
  })

  test('the settings view creates an App access token in the service and shows its text once', async ({ desktop, open, page }) => {
    desktop.handlers.set('get_login_launch', () => false)
    desktop.handlers.set('get_public_api_tunnel_status', () => ({ enabled: false, subdomain: null, publicUrl: null, running: false }))
    await open('?mode=hub')
    await page.goto('http://127.0.0.1:1421/settings?mode=hub')
    for (const t of ['系统设置', '界面主题', '用户英文名', '开机自动启动', '任务并发上限', 'App 授权码']) await expect(view(page)).toContainText(t)
    await page.getByTestId('token-name').fill('官网后台')
    await page.getByTestId('token-create').click()
    const row = page.getByTestId('token-table').locator('tbody tr').first()
    await expect(row).toContainText('官网后台')
    await expect(row).toContainText('有效')
    await page.screenshot({ path: path.join(artifactsDir, 'view-settings.png') })
    await page.getByRole('button', { name: '刷新' }).click()
    // A fresh listing never carries the token text again.
    await expect(page.getByTestId('token-table').locator('tbody tr').first()).toContainText('-')
    await page.getByTestId('token-table').locator('tbody tr').first().getByTitle('撤销授权码').click()
    await expect(page.getByTestId('token-table').locator('tbody tr').first()).toContainText('已撤销')
  })

  test('the HTTP API description view renders the description the service serves', async ({ desktop, open, page }) => {
    desktop.handlers.set('get_public_api_tunnel_status', () => ({ enabled: false, subdomain: null, publicUrl: null, running: false }))
    await open('?mode=hub')
    await page.goto('http://127.0.0.1:1421/http-api-doc?mode=hub')
    await expect(page.getByTestId('doc-badges')).toContainText('OpenAPI 3')
    await expect(page.getByTestId('remote-address')).toHaveText('未开启外网访问，当前仅展示本机地址。')
    for (const t of ['接入流程与鉴权', '限制、重试与排障', '请求 App 授权码', '语音转写示例']) await expect(view(page)).toContainText(t)
    const group = page.locator('[data-testid^="route-group-"]').first()
    await expect(group).toContainText(' 个接口')
    await group.locator('button').first().click()
    await group.locator('button[aria-expanded]').nth(1).click()
    await expect(group.locator('[data-testid^="route-detail-"]')).toContainText('鉴权：')
    await expect(group.locator('[data-testid^="route-detail-"]')).toContainText('稳定错误码：')
    await page.screenshot({ path: path.join(artifactsDir, 'view-http-api-doc.png'), fullPage: true })
  })

  test('the text polish view reports the refusal of the service for a model it does not know', async ({ open, page }) => {
    await open('?mode=hub')
    await page.goto('http://127.0.0.1:1421/text-polish?mode=hub')
    await expect(page.getByTestId('text-polish-message')).toHaveText('文本润色已使用服务默认模型“本机文本”。')
    await page.getByTestId('text-polish-input').fill('帮我看看这句话')
    await page.getByRole('button', { name: '润色输入' }).click()
    await expect(page.getByTestId('text-polish-message')).toContainText('服务尚未配置模型。（错误码：MODEL_NOT_CONFIGURED，请求 ID：')
  })
})
