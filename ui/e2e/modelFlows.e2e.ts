import path from 'node:path'
import type { Page } from '@playwright/test'
import { expect, test as world } from './fixtures'
import { ModelCommandHost } from './support/modelCommandHost'
import { artifactsDir } from './support/paths'
import { GOOD_KEY, Upstream } from './support/upstream'

// The model manage view against the desktop's own model commands (model_command_host) and a
// loopback OpenAI-compatible endpoint that the desktop's probe really reaches.
const test = world.extend<{ host: ModelCommandHost; upstream: Upstream }>({
  upstream: async ({}, use) => {
    const upstream = new Upstream()
    await upstream.start()
    await use(upstream)
    await upstream.stop()
  },
  host: async ({ desktop }, use) => {
    const host = new ModelCommandHost()
    await host.start()
    host.serve(desktop)
    try {
      await use(host)
    } finally {
      await host.stop()
    }
  },
})

const AUTH_FAILED = /^模型服务鉴权失败。（错误码：MODEL_UPSTREAM_AUTH_FAILED，诊断 ID：[0-9a-f-]{36}）$/

const row = (page: Page, name: string) => page.locator('[data-testid^="model-row-"]', { hasText: name })
const defaultBadge = (page: Page, name: string) => row(page, name).getByText('默认', { exact: true })
const toast = (page: Page, title: string) => page.locator('[data-sonner-toast]', { hasText: title })
const form = (page: Page) => page.getByTestId('model-form')
const status = (page: Page) => page.getByTestId('model-form-status')

async function fillCustom(page: Page, fields: { name?: string; baseUrl?: string; model?: string; key?: string }) {
  if (fields.name !== undefined) await page.getByTestId('model-form-name').fill(fields.name)
  if (fields.baseUrl !== undefined) await page.getByTestId('model-form-base-url').fill(fields.baseUrl)
  if (fields.model !== undefined) await page.getByTestId('model-form-model-name').fill(fields.model)
  if (fields.key !== undefined) await page.getByTestId('model-form-key').fill(fields.key)
}

test.describe('the model manage view with the desktop model commands', () => {
  test('creates, tests, edits, sets as default and deletes private models against a loopback endpoint', async ({ host, upstream, open, page }) => {
    test.setTimeout(120_000)
    await open('?mode=hub')
    await page.goto('http://127.0.0.1:1421/model-manage?mode=hub')
    await expect(page.getByTestId('route-view')).toContainText('还没有文本大模型')

    // A new custom model: the test with a key the endpoint refuses (401) shows the desktop's text
    // for it and its code; with the right key it passes. Nothing is stored by either.
    await page.getByTestId('route-view').getByRole('button', { name: '添加模型' }).click()
    await expect(form(page)).toBeVisible()
    await expect(page.getByTestId('model-form-vendor')).toHaveValue('custom')
    await fillCustom(page, { name: '回环中转', baseUrl: upstream.baseUrl, model: 'loop-mini', key: 'sk-refused' })
    await form(page).getByRole('button', { name: '测试' }).click()
    // The desktop's recorded text (with its diagnostic id), then the code as the view adds it.
    await expect(status(page)).toHaveText(AUTH_FAILED)
    await page.screenshot({ path: path.join(artifactsDir, 'model-flow-test-refused.png') })
    expect(upstream.seen).toHaveLength(1)
    expect(upstream.seen[0]).toEqual({
      method: 'POST',
      url: '/v1/chat/completions',
      authorization: 'Bearer sk-refused',
      body: { max_completion_tokens: 1, messages: [{ content: 'ping', role: 'user' }], model: 'loop-mini' },
    })

    await fillCustom(page, { key: GOOD_KEY })
    await expect(status(page)).toHaveCount(0)
    await form(page).getByRole('button', { name: '测试' }).click()
    await expect(status(page)).toHaveText('模型连通性测试通过')
    expect(upstream.seen.map((r) => r.authorization)).toEqual(['Bearer sk-refused', `Bearer ${GOOD_KEY}`])

    // Adding probes once more, stores the model and the desktop makes the first one the default.
    await page.getByTestId('model-form-submit').click()
    await expect(toast(page, '模型配置已保存')).toBeVisible()
    await expect(form(page)).toHaveCount(0)
    expect(upstream.seen).toHaveLength(3)
    await expect(defaultBadge(page, '回环中转')).toBeVisible()
    await expect(row(page, '回环中转')).toContainText(`loop-mini · ${upstream.baseUrl}`)
    await expect(row(page, '回环中转').getByTestId('model-state')).toHaveText('已启用')
    await expect(page.getByTestId('model-tab-text')).toContainText('1')

    // A second one, added and not default.
    await page.getByTestId('route-view').getByRole('button', { name: '添加模型' }).click()
    await fillCustom(page, { name: '第二中转', baseUrl: `${upstream.baseUrl}/`, model: 'loop-large', key: ` ${GOOD_KEY} ` })
    await page.getByTestId('model-form-submit').click()
    await expect(toast(page, '模型配置已保存').first()).toBeVisible()
    await expect(row(page, '第二中转')).toBeVisible()
    await expect(defaultBadge(page, '第二中转')).toHaveCount(0)
    await expect(page.getByTestId('model-tab-text')).toContainText('2')
    expect(upstream.seen.at(-1)!.authorization).toBe(`Bearer ${GOOD_KEY}`)

    // The key lives in the credential store, never in the file or in a listing.
    const stored = host.storedModels()
    expect(stored.map((m) => [m.displayName, m.isDefault])).toEqual([
      ['回环中转', true],
      ['第二中转', false],
    ])
    expect(JSON.stringify(stored)).not.toContain(GOOD_KEY)
    expect(JSON.stringify(await host.invoke('list_private_models', {}))).not.toContain(GOOD_KEY)

    // Setting the second as default: the desktop clears the first one's flag and the list shows it.
    await row(page, '第二中转').getByRole('button', { name: '设为默认' }).click()
    await expect(toast(page, '默认模型已更新')).toBeVisible()
    await expect(defaultBadge(page, '第二中转')).toBeVisible()
    await expect(defaultBadge(page, '回环中转')).toHaveCount(0)
    await expect(row(page, '回环中转').getByRole('button', { name: '设为默认' })).toBeEnabled()
    expect(host.storedModels().map((m) => [m.displayName, m.isDefault])).toEqual([
      ['回环中转', false],
      ['第二中转', true],
    ])
    await page.screenshot({ path: path.join(artifactsDir, 'model-flow-list.png') })

    // Editing with a new key that the endpoint refuses: the save's probe fails, the form stays open
    // with the text the desktop recorded for the failed save, and nothing changes.
    const probes = upstream.seen.length
    await row(page, '回环中转').getByRole('button', { name: '编辑' }).click()
    await expect(form(page)).toContainText('密钥已保存在本地配置中；留空会保留原密钥，填写则轮换密钥。')
    await expect(page.getByTestId('model-form-name')).toHaveValue('回环中转')
    await fillCustom(page, { key: 'sk-rotated-wrong' })
    await page.getByTestId('model-form-submit').click()
    await expect(status(page)).toHaveText(/^保存模型配置失败。（错误码：MODEL_SAVE_FAILED，诊断 ID：[0-9a-f-]{36}）$/)
    await expect(toast(page, '保存模型配置失败')).toBeVisible()
    await expect(form(page)).toBeVisible()
    expect(upstream.seen).toHaveLength(probes + 1)

    // Renaming without a key keeps the stored key and flags and sends no probe: the connection is
    // the same.
    await fillCustom(page, { name: '回环中转（改）', key: '' })
    await page.getByTestId('model-form-submit').click()
    await expect(toast(page, '模型配置已更新')).toBeVisible()
    await expect(form(page)).toHaveCount(0)
    await expect(row(page, '回环中转（改）')).not.toContainText('缺 API Key')
    await expect(row(page, '回环中转（改）').getByTestId('model-state')).toHaveText('已启用')
    expect(upstream.seen).toHaveLength(probes + 1)
    // The kept key still passes the test of the stored model.
    await row(page, '回环中转（改）').getByRole('button', { name: '编辑' }).click()
    await form(page).getByRole('button', { name: '测试' }).click()
    await expect(status(page)).toHaveText('模型连通性测试通过')
    expect(upstream.seen.at(-1)!.authorization).toBe(`Bearer ${GOOD_KEY}`)
    await form(page).getByRole('button', { name: '取消' }).click()

    // Deleting the default one through the confirmation.
    await row(page, '第二中转').getByRole('button', { name: '删除' }).click()
    await expect(page.getByTestId('model-remove-name')).toHaveText('第二中转')
    await page.getByTestId('model-remove-confirm').click()
    await expect(toast(page, '模型配置已删除')).toBeVisible()
    await expect(row(page, '第二中转')).toHaveCount(0)
    await expect(page.getByTestId('model-tab-text')).toContainText('1')
    expect(host.storedModels().map((m) => m.displayName)).toEqual(['回环中转（改）'])
    // The catalog that the other views choose from is the desktop's: the deleted one is gone and
    // the one left is the default again.
    expect(await host.invoke('list_public_model_catalog', {})).toEqual([
      { id: host.storedModels()[0]!.id, displayName: '回环中转（改）', capability: 'text', enabled: true, isDefault: true },
    ])
  })

  test('a new model needs a key, and the desktop refuses plain HTTP outside loopback on test and on save', async ({ host, open, page }) => {
    await open('?mode=hub')
    await page.goto('http://127.0.0.1:1421/model-manage?mode=hub')
    await page.getByTestId('route-view').getByRole('button', { name: '添加模型' }).click()
    // The form's own rule stops a new model without a key before any command.
    await fillCustom(page, { name: '外部', baseUrl: 'http://relay.example/v1', model: 'm' })
    await form(page).getByRole('button', { name: '测试' }).click()
    await expect(status(page)).toHaveText('请先填写 API Key。')
    await fillCustom(page, { key: 'sk-x' })
    await form(page).getByRole('button', { name: '测试' }).click()
    await expect(status(page)).toHaveText(/^模型配置无效。（错误码：MODEL_CONFIG_INVALID，诊断 ID：[0-9a-f-]{36}）$/)
    await page.getByTestId('model-form-submit').click()
    await expect(toast(page, '保存模型配置失败')).toBeVisible()
    await expect(form(page)).toBeVisible()
    expect(() => host.storedModels()).toThrow()
  })
})
