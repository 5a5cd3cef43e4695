import { createPinia, setActivePinia } from 'pinia'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, type App } from 'vue'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import ModelManageView from './ModelManageView.vue'

vi.mock('vue-sonner', () => ({ toast: { success: vi.fn(), error: vi.fn(), warning: vi.fn() } }))
const { toast } = await import('vue-sonner')

let desktop: FakeDesktop | undefined
let app: App | undefined
let host: HTMLElement

const KEYLESS = { id: 'k1', capability: 'text', displayName: '没钥匙', modelName: 'm', baseUrl: 'https://a.test/v1', provider: 'openai-compatible', enabled: false, isDefault: false, hasApiKey: false }
const READY = { id: 'r1', capability: 'text', displayName: '通义千问 Plus', vendorKey: 'qwen', modelKey: 'qwen-plus', modelName: 'qwen-plus', baseUrl: 'https://dashscope.aliyuncs.com/compatible-mode/v1', provider: 'openai-compatible', enabled: true, isDefault: false, hasApiKey: true }

const q = <T extends Element = HTMLElement>(sel: string) => document.body.querySelector(sel) as T | null
const buttonNamed = (name: string, root: ParentNode = document.body) =>
  Array.from(root.querySelectorAll('button')).find((b) => b.textContent?.trim() === name) as HTMLButtonElement | undefined
const saves = () => desktop!.calls.filter((c) => c.name === 'save_private_model')

async function mount(list: Record<string, unknown>[]) {
  let stored = list.map((m) => ({ ...m }))
  desktop = installFakeDesktop({
    list_public_model_catalog: () => [],
    list_private_models: () => stored,
    save_private_model: (a) => {
      const r = a.request as Record<string, unknown>
      const id = (r.id as string | undefined) ?? 'new1'
      // The desktop keeps one default per capability.
      if (r.isDefault === true) stored = stored.map((m) => (m.capability === r.capability ? { ...m, isDefault: false } : m))
      const saved = { ...stored.find((m) => m.id === id), ...r, id, hasApiKey: true }
      stored = [...stored.filter((m) => m.id !== id), saved]
      return saved
    },
    delete_private_model: (a) => {
      stored = stored.filter((m) => m.id !== a.modelId)
      return null
    },
  })
  const pinia = createPinia()
  setActivePinia(pinia)
  host = document.createElement('div')
  document.body.appendChild(host)
  app = createApp(ModelManageView).use(pinia)
  app.mount(host)
  await vi.waitFor(() => expect(desktop!.calls.some((c) => c.name === 'list_private_models')).toBe(true))
  await nextTick()
}

afterEach(() => {
  app?.unmount()
  app = undefined
  host.remove()
  desktop?.uninstall()
  desktop = undefined
  vi.clearAllMocks()
})

describe('the model manage view', () => {
  it.each([
    ['text', '还没有文本大模型', '文本大模型用于润色，以及语音转文字后的内容整理和润色。'],
    ['asr', '还没有 ASR 模型', 'ASR 用于语音转文字和语音转文字润色中的语音识别。'],
  ])('shows the empty %s tab with its texts', async (group, title, intro) => {
    await mount([])
    q<HTMLButtonElement>(`[data-testid="model-tab-${group}"]`)!.click()
    await nextTick()
    expect(host.textContent).toContain(title)
    expect(host.textContent).toContain(intro)
    expect(q('[data-testid="model-table"]')).toBeNull()
  })

  it('shows a keyless model as incomplete and only warns when it is switched on', async () => {
    await mount([KEYLESS, READY])
    expect(q('[data-testid="model-tab-text"]')!.textContent).toContain('2')
    const row = q('[data-testid="model-row-k1"]')!
    expect(row.textContent).toContain('缺 API Key')
    expect(row.querySelector('[data-testid="model-state"]')!.textContent).toBe('配置不完整')
    ;(row.querySelector('[data-testid="model-switch"]')!.parentElement as HTMLElement).click()
    await nextTick()
    expect(toast.error).toHaveBeenCalledWith('模型缺少 API Key', { description: '请先编辑模型并保存 API Key，完成后才能启用。' })
    expect(saves()).toHaveLength(0)
  })

  it('disables a model and makes another the default, showing the reloaded list', async () => {
    const other = { ...READY, id: 'r2', displayName: '通义千问 Turbo', isDefault: true }
    await mount([READY, other])
    q<HTMLButtonElement>('[data-testid="model-row-r1"] [data-testid="model-switch"]')!.click()
    await vi.waitFor(() => expect(toast.success).toHaveBeenCalledWith('模型已禁用', { description: '模型配置已更新，服务目录正在后台刷新。' }))
    expect(saves()[0]!.args.request).toMatchObject({ id: 'r1', enabled: false, isDefault: false })
    expect((saves()[0]!.args.request as Record<string, unknown>).apiKey).toBeUndefined()
    await nextTick()
    expect(q('[data-testid="model-row-r1"] [data-testid="model-state"]')!.textContent).toBe('已禁用')
    // A disabled model cannot become the default.
    expect(buttonNamed('设为默认', q('[data-testid="model-row-r1"]')!)!.disabled).toBe(true)
    q<HTMLButtonElement>('[data-testid="model-row-r1"] [data-testid="model-switch"]')!.click()
    await vi.waitFor(() => expect(buttonNamed('设为默认', q('[data-testid="model-row-r1"]')!)!.disabled).toBe(false))
    buttonNamed('设为默认', q('[data-testid="model-row-r1"]')!)!.click()
    await vi.waitFor(() => expect(toast.success).toHaveBeenCalledWith('默认模型已更新', expect.anything()))
    await nextTick()
    expect(q('[data-testid="model-row-r1"]')!.textContent).toContain('默认')
    expect(buttonNamed('设为默认', q('[data-testid="model-row-r2"]')!)).toBeDefined()
    expect(q('[data-testid="model-manage-message"]')).toBeNull()
  })

  it('deletes a model after confirmation', async () => {
    await mount([READY])
    buttonNamed('删除', q('[data-testid="model-row-r1"]')!)!.click()
    await nextTick()
    expect(q('[data-testid="model-remove-name"]')!.textContent).toBe('通义千问 Plus')
    q<HTMLButtonElement>('[data-testid="model-remove-confirm"]')!.click()
    await vi.waitFor(() => expect(toast.success).toHaveBeenCalledWith('模型配置已删除', { description: '模型配置已删除，服务目录正在后台刷新。' }))
    expect(desktop!.calls.find((c) => c.name === 'delete_private_model')!.args).toEqual({ modelId: 'r1' })
    await nextTick()
    expect(host.textContent).toContain('还没有文本大模型')
  })

  it('adds a custom relay model through the form, and shows a refusal in the form', async () => {
    await mount([])
    buttonNamed('添加模型', host)!.click()
    await nextTick()
    const set = (id: string, v: string) => {
      const input = q<HTMLInputElement>(`[data-testid="${id}"]`)!
      input.value = v
      input.dispatchEvent(new Event('input'))
    }
    q<HTMLButtonElement>('[data-testid="model-form-submit"]')!.click()
    await nextTick()
    expect(q('[data-testid="model-form-status"]')!.textContent).toBe('请先填写 API Key。')
    set('model-form-key', ' sk-1 ')
    set('model-form-name', '自建中转')
    set('model-form-base-url', 'https://relay.test/v1')
    set('model-form-model-name', 'gpt-4o-mini')
    await nextTick()
    expect(q('[data-testid="model-form-status"]')).toBeNull()
    desktop!.handle('save_private_model', () => {
      throw '连接测试失败：401'
    })
    q<HTMLButtonElement>('[data-testid="model-form-submit"]')!.click()
    await vi.waitFor(() => expect(q('[data-testid="model-form-status"]')!.textContent).toBe('连接测试失败：401'))
    expect(toast.error).toHaveBeenCalledWith('保存模型配置失败', { description: '连接测试失败：401' })
    desktop!.handle('save_private_model', (a) => ({ ...(a.request as object), id: 'n1', hasApiKey: true }))
    q<HTMLButtonElement>('[data-testid="model-form-submit"]')!.click()
    await vi.waitFor(() => expect(toast.success).toHaveBeenCalledWith('模型配置已保存', expect.anything()))
    expect(saves().at(-1)!.args.request).toEqual({ displayName: '自建中转', capability: 'text', enabled: true, isDefault: false, provider: 'openai-compatible', baseUrl: 'https://relay.test/v1', modelName: 'gpt-4o-mini', apiKey: 'sk-1' })
    await vi.waitFor(() => expect(q('[data-testid="model-form"]')).toBeNull())
  })

  it.each([
    [{ success: false, errorCode: '', message: '' }, '模型测试失败。（错误码：MODEL_CONNECTION_TEST_FAILED）'],
    [{ success: false, errorCode: 'UPSTREAM_AUTH', message: '密钥无效' }, '密钥无效（错误码：UPSTREAM_AUTH）'],
    [
      { success: false, errorCode: 'MODEL_UPSTREAM_AUTH_FAILED', message: '模型连通性测试失败。（错误码：DESKTOP_OPERATION_FAILED，诊断 ID：d-1）' },
      '模型连通性测试失败。（错误码：DESKTOP_OPERATION_FAILED，诊断 ID：d-1）',
    ],
    [{ success: true, message: '' }, 'ASR 模型真实请求通过。'],
  ])('tests a speech model and reports %o', async (reply, expected) => {
    await mount([])
    desktop!.handle('test_private_model', () => reply)
    q<HTMLButtonElement>('[data-testid="model-tab-asr"]')!.click()
    await nextTick()
    buttonNamed('添加模型', host)!.click()
    await nextTick()
    expect(q<HTMLSelectElement>('[data-testid="model-form-vendor"]')!.value).toBe('aliyun-realtime-asr')
    const key = q<HTMLInputElement>('[data-testid="model-form-key"]')!
    key.value = 'sk'
    key.dispatchEvent(new Event('input'))
    await nextTick()
    buttonNamed('测试')!.click()
    await vi.waitFor(() => expect(q('[data-testid="model-form-status"]')!.textContent).toBe(expected))
    expect(desktop!.calls.find((c) => c.name === 'test_private_model')!.args.request).toMatchObject({ provider: 'aliyun-realtime-asr', modelKey: 'fun-asr-realtime' })
  })
})
