import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, type App } from 'vue'
import { useVoicePolishStore } from '../stores/voicePolish'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import ResultWindow from './ResultWindow.vue'
import { resultStatusTone } from './resultWindow'
import ToastWindow from './ToastWindow.vue'

let desktop: FakeDesktop
let app: App | undefined
let host: HTMLElement
let posted: { url: string; body: Record<string, unknown> }[]

const q = (id: string) => host.querySelector(`[data-testid="${id}"]`) as HTMLElement | null
const button = (label: string) => [...host.querySelectorAll('button')].find((b) => b.textContent?.trim() === label) as HTMLButtonElement | undefined
const statusText = () => q('result-status')?.textContent?.trim() ?? ''
const area = () => q('result-text') as HTMLTextAreaElement
type RenderHook = (payload: unknown) => void
const renderHook = (): RenderHook | undefined => Reflect.get(window, '__TarvikRenderResult')

const VOICE_STATE = {
  textModelId: 'gone',
  dictionary: [{ word: 'Pinia', createdAt: '' }],
  styleInstruction: '口语化',
  history: [
    { id: 'v2', sourceText: '今天天气很好', outputText: '旧结果', contextApp: 'Notes', createdAt: '' },
    { id: 'v1', sourceText: '更早的', outputText: '更早', contextApp: '', createdAt: '' },
  ],
}
const CATALOG = [
  { id: 'asr-1', displayName: '识别', capability: 'asr', enabled: true, isDefault: true },
  { id: 'text-off', displayName: '停用', capability: 'text', enabled: false, isDefault: true },
  { id: 'text-1', displayName: '通义', capability: 'text', enabled: true, isDefault: false },
]

function serveText(reply: () => { status: number; body: unknown }) {
  posted = []
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    posted.push({ url, body: JSON.parse(String(init.body)) })
    const r = reply()
    return new Response(JSON.stringify(r.body), { status: r.status, headers: { 'Content-Type': 'application/json' } })
  })
}

async function mount(component: object) {
  host = document.createElement('div')
  document.body.appendChild(host)
  app = createApp(component).use(createPinia())
  app.mount(host)
  await vi.waitFor(() => expect(desktop.calls.length).toBeGreaterThan(0))
  await new Promise((r) => setTimeout(r, 0))
}

beforeEach(() => {
  setActivePinia(createPinia())
  desktop = installFakeDesktop({
    read_local_config_value: ({ key }) => (key === 'tidewell.voicePolish.v1' ? structuredClone(VOICE_STATE) : null),
    write_local_config_value: () => null,
    get_last_result_window_payload: () => ({ text: '缓存的结果', reason: '未能粘贴到前台应用。', requiresAccessibility: true }),
    list_public_model_catalog: () => CATALOG,
    get_public_api_token: () => '',
    hide_result_window: () => null,
  })
})

afterEach(() => {
  app?.unmount()
  app = undefined
  host?.remove()
  desktop.uninstall()
  vi.unstubAllGlobals()
})

describe('the status colour', () => {
  it.each([
    ['AI 润色重试成功，结果已更新。', false, 'success'],
    ['失败后重试成功', false, 'success'],
    ['粘贴失败', false, 'warning'],
    ['粘贴未完成', false, 'warning'],
    ['请授权', true, 'warning'],
    ['结果已复制到剪贴板。', false, 'neutral'],
  ])('"%s" (accessibility %s) is %s', (status, accessibility, tone) => expect(resultStatusTone(status, accessibility)).toBe(tone))
})

describe('the toast window', () => {
  it('shows the product name and the latest message of "toast-message"', async () => {
    host = document.createElement('div')
    app = createApp(ToastWindow)
    app.mount(host)
    expect(host.textContent).toContain('Tidewell')
    expect(q('toast-message')).toBeNull()
    desktop.emit('toast-message', { message: '语音识别失败' })
    await new Promise((r) => setTimeout(r, 0))
    expect(q('toast-message')!.textContent).toBe('语音识别失败')
    desktop.emit('toast-message', { message: '' })
    await new Promise((r) => setTimeout(r, 0))
    expect(q('toast-message')).toBeNull()
    app.unmount()
    app = undefined
    expect(desktop.listenerCount('toast-message')).toBe(0)
  })
})

describe('the result window', () => {
  it('renders the cached payload, then each hook call and event, selecting the text', async () => {
    await mount(ResultWindow)
    expect(area().value).toBe('缓存的结果')
    expect(statusText()).toBe('未能粘贴到前台应用。')
    expect(button('打开辅助功能设置')).toBeDefined()

    renderHook()!({ text: '第二次', reason: '', requiresAccessibility: false })
    await vi.waitFor(() => expect(area().value).toBe('第二次'))
    expect(q('result-status')).toBeNull()
    expect(button('打开辅助功能设置')).toBeUndefined()

    desktop.emit('result-message', { text: '第三次', reason: '粘贴失败', requiresAccessibility: true })
    await vi.waitFor(() => expect(area().value).toBe('第三次'))
    expect(q('result-status')!.dataset.tone).toBe('warning')
    expect(document.activeElement).toBe(area())
    expect([area().selectionStart, area().selectionEnd]).toEqual([0, 3])

    desktop.emit('result-message', {})
    await vi.waitFor(() => expect(area().value).toBe(''))
    expect(button('复制结果')!.disabled).toBe(true)

    app!.unmount()
    app = undefined
    expect(renderHook()).toBeUndefined()
    expect(desktop.listenerCount('result-message')).toBe(0)
  })

  it('shows a plain refusal of the first read with its own text and skips the cache', async () => {
    desktop.handle('read_local_config_value', () => {
      throw '仅主窗口可读取本地配置'
    })
    await mount(ResultWindow)
    await vi.waitFor(() => expect(statusText()).toBe('读取结果窗口缓存失败。'))
    expect(desktop.calls.map((c) => c.name)).not.toContain('get_last_result_window_payload')
    expect(button('重试 AI 润色')!.disabled).toBe(true)
  })

  it('copies the text and closes through the desktop', async () => {
    const written: string[] = []
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void written.push(t) } })
    await mount(ResultWindow)
    button('复制结果')!.click()
    await vi.waitFor(() => expect(statusText()).toBe('结果已复制到剪贴板。'))
    expect(written).toEqual(['缓存的结果'])

    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: () => Promise.reject(new Error('denied')) } })
    renderHook()!({ text: 'x', reason: '原状态', requiresAccessibility: false })
    await vi.waitFor(() => expect(statusText()).toBe('原状态'))
    button('复制结果')!.click()
    await new Promise((r) => setTimeout(r, 0))
    expect(statusText()).toBe('原状态')

    button('关闭')!.click()
    expect(desktop.calls.at(-1)!.name).toBe('hide_result_window')
  })

  it.each([
    ['answered', () => null, '已打开辅助功能设置，授权 Tidewell 后可重新触发语音输入。'],
    ['refused with plain text', () => {
      throw '仅主窗口可打开'
    }, '打开辅助功能设置失败。'],
  ])('the accessibility button when %s', async (_name, handler, status) => {
    desktop.handle('open_accessibility_settings', handler)
    await mount(ResultWindow)
    button('打开辅助功能设置')!.click()
    await vi.waitFor(() => expect(statusText()).toBe(status))
  })

  it('retries the polish of the newest dictation with a replaced model and stores the result', async () => {
    serveText(() => ({ status: 200, body: { processedText: '  今天天气很好。 ' } }))
    await mount(ResultWindow)
    button('重试 AI 润色')!.click()
    await vi.waitFor(() => expect(statusText()).toBe('语音转文字润色原选择已失效，已回退到“通义”。 AI 润色重试成功，结果已更新。'))
    expect(posted).toHaveLength(1)
    expect(posted[0]!.url).toBe('http://127.0.0.1:18080/v1/text/process')
    expect(posted[0]!.body).toEqual({
      modelId: 'text-1',
      mode: 'dictate',
      text: '今天天气很好',
      audioDurationMs: 0,
      dictionary: ['Pinia'],
      contextApp: 'Notes',
      styleInstruction: '口语化',
    })
    expect(area().value).toBe('今天天气很好。')
    expect(button('打开辅助功能设置')).toBeUndefined()
    const store = useVoicePolishStore()
    expect(store.textModelId).toBe('text-1')
    expect(store.latestOutput).toBe('今天天气很好。')
    expect(store.history.map((h) => [h.id, h.outputText])).toEqual([
      ['v2', '今天天气很好。'],
      ['v1', '更早'],
    ])
    await vi.waitFor(() => expect(desktop.calls.some((c) => c.name === 'write_local_config_value')).toBe(true))
    const written = desktop.calls.find((c) => c.name === 'write_local_config_value')!.args.value as typeof VOICE_STATE
    expect(written.textModelId).toBe('text-1')
    expect(written.history[0]!.outputText).toBe('今天天气很好。')
  })

  it.each([
    ['an empty answer', CATALOG, { status: 200, body: { processedText: '   ' } }, /^重试 AI 润色失败：AI 润色返回为空。$/],
    ['no text model', CATALOG.slice(0, 2), { status: 200, body: { processedText: 'x' } }, /^重试 AI 润色失败：语音转文字润色没有可用模型，请在模型管理中添加并启用对应能力。$/],
    [
      'a refused request',
      CATALOG,
      { status: 422, body: { error: { code: 'MODEL_CAPABILITY_MISMATCH', message: '模型能力不匹配', retryable: false } } },
      // The client's text names the code and the request id after the service's message.
      /^重试 AI 润色失败：模型能力不匹配（错误码：MODEL_CAPABILITY_MISMATCH，请求 ID：.+）$/,
    ],
  ])('a retry with %s names the failure and keeps the text', async (_name, catalog, reply, status) => {
    desktop.handle('list_public_model_catalog', () => catalog)
    serveText(() => reply)
    await mount(ResultWindow)
    button('重试 AI 润色')!.click()
    await vi.waitFor(() => expect(statusText()).toMatch(status))
    expect(area().value).toBe('缓存的结果')
    expect(button('重试 AI 润色')!.disabled).toBe(false)
    expect(useVoicePolishStore().history[0]!.outputText).toBe('旧结果')
  })

  it('retries the dictation the desktop saved just before it showed the text', async () => {
    const saved = structuredClone(VOICE_STATE)
    desktop.handle('read_local_config_value', () => structuredClone(saved))
    serveText(() => ({ status: 200, body: { processedText: '新的结果。' } }))
    await mount(ResultWindow)
    saved.history.unshift({ id: 'v3', sourceText: '刚刚说的话', outputText: '刚刚说的话', contextApp: 'Mail', createdAt: '' })
    desktop.emit('result-message', { text: '刚刚说的话', reason: 'AI 润色失败', requiresAccessibility: false })
    await vi.waitFor(() => expect(useVoicePolishStore().history[0]?.id).toBe('v3'))
    button('重试 AI 润色')!.click()
    await vi.waitFor(() => expect(area().value).toBe('新的结果。'))
    expect(posted[0]!.body).toMatchObject({ text: '刚刚说的话', contextApp: 'Mail' })
    expect(useVoicePolishStore().history.map((h) => [h.id, h.outputText])).toEqual([
      ['v3', '新的结果。'],
      ['v2', '旧结果'],
      ['v1', '更早'],
    ])
  })

  it('refuses a retry without a stored transcript', async () => {
    desktop.handle('read_local_config_value', () => ({ history: [{ id: 'v', sourceText: '  ' }] }))
    await mount(ResultWindow)
    expect(button('重试 AI 润色')!.disabled).toBe(true)
  })
})
