import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import { useTextPolishStore } from './textPolish'

const TEXT_MODEL = { id: 'text-1', displayName: '通义', capability: 'text', enabled: true, isDefault: true }
let desktop: FakeDesktop
let posted: Record<string, unknown>[]

function serve(reply: () => { status: number; body: unknown }) {
  posted = []
  vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
    posted.push(JSON.parse(String(init.body)))
    const r = reply()
    return new Response(JSON.stringify(r.body), { status: r.status })
  })
}

const commandNames = () => desktop.calls.map((c) => c.name)

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers({ now: new Date('2026-12-16T10:00:00Z'), toFake: ['Date'] })
  desktop = installFakeDesktop({
    list_public_model_catalog: () => [TEXT_MODEL],
    list_private_models: () => [],
    get_public_api_token: () => '',
    write_local_config_value: () => null,
    read_selected_text: () => ({ text: '  选中的话 ', targetApp: 'Notes' }),
    paste_text: () => ({ insertionVerified: false, message: '无法确认粘贴结果。', requiresAccessibility: true }),
    show_result_window: () => null,
  })
  serve(() => ({ status: 200, body: { processedText: '润色后的话。' } }))
})

afterEach(() => {
  desktop.uninstall()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('the text polish store', () => {
  it('polishes typed text with the default model, records it and persists the whole state', async () => {
    const store = useTextPolishStore()
    store.inputText = '  随便写的话 '
    store.styleInstruction = '简洁'
    await store.polishInputText()
    expect(posted).toEqual([
      { modelId: 'text-1', mode: 'polish', text: '随便写的话', audioDurationMs: 0, dictionary: [], contextApp: '', styleInstruction: '简洁' },
    ])
    expect(store.outputText).toBe('润色后的话。')
    expect(store.message).toBe('文本润色已使用服务默认模型“通义”。 文字润色已完成。')
    expect(store.history[0]).toEqual({ id: `text-${Date.parse('2026-12-16T10:00:00Z')}`, sourceText: '随便写的话', outputText: '润色后的话。', createdAt: '2026-12-16T10:00:00.000Z' })
    expect(commandNames()).not.toContain('paste_text')
    const writes = desktop.calls.filter((c) => c.name === 'write_local_config_value')
    expect(Object.keys(writes.at(-1)!.args.value as object).sort()).toEqual(['history', 'inputText', 'styleInstruction', 'textModelId'])
    expect(store.running).toBe(false)
  })

  it('pastes a selected text back and opens the result window when the paste is not confirmed', async () => {
    const store = useTextPolishStore()
    store.textModelId = 'text-1'
    await store.polishSelectedText()
    expect(posted[0]).toMatchObject({ text: '选中的话', contextApp: 'Notes' })
    expect(desktop.calls.find((c) => c.name === 'paste_text')!.args).toEqual({ text: '润色后的话。', targetApp: 'Notes' })
    expect(desktop.calls.find((c) => c.name === 'show_result_window')!.args).toEqual({ text: '润色后的话。', reason: '无法确认粘贴结果。', requiresAccessibility: true })
    expect(store.message).toBe('文字已生成，但未能确认已插入目标输入框，请在结果窗口复制。')
    expect(store.running).toBe(false)
  })

  it.each([
    ['blank text', () => ({ text: '   ', targetApp: 'Notes' }), [TEXT_MODEL], '请输入或选中需要润色的文字。'],
    ['no enabled text model', undefined, [{ ...TEXT_MODEL, enabled: false }], '文本润色没有可用模型，请在模型管理中添加并启用对应能力。'],
  ])('sends nothing for %s', async (_name, selection, catalog, message) => {
    if (selection) desktop.handle('read_selected_text', selection)
    desktop.handle('list_public_model_catalog', () => catalog)
    const store = useTextPolishStore()
    await store.polishSelectedText()
    expect(posted).toEqual([])
    expect(store.message).toBe(message)
    expect(store.history).toEqual([])
  })

  it('sets no message when the selection cannot be read, and the fallback for a refused paste', async () => {
    const store = useTextPolishStore()
    store.message = '之前'
    desktop.handle('read_selected_text', () => {
      throw '未授权'
    })
    await store.polishSelectedText()
    expect(store.message).toBe('之前')
    expect(store.running).toBe(false)

    desktop.handle('read_selected_text', () => ({ text: '话', targetApp: 'Notes' }))
    desktop.handle('paste_text', () => {
      throw '粘贴被拒绝'
    })
    store.textModelId = 'text-1'
    await store.polishSelectedText()
    expect(store.message).toBe('文字润色失败。')
    expect(store.history).toHaveLength(1)
  })

  it('shows the client text of a refused request after the model note', async () => {
    serve(() => ({ status: 422, body: { error: { code: 'TEXT_TOO_LONG', message: '文本过长', retryable: false } } }))
    const store = useTextPolishStore()
    store.textModelId = 'gone'
    store.inputText = '话'
    await store.polishInputText()
    expect(store.message).toMatch(/^文本润色原选择已失效，已回退到“通义”。 文本过长（错误码：TEXT_TOO_LONG，请求 ID：.+）$/)
    expect(store.outputText).toBe('')
  })

  it.each<[string, unknown, string[]]>([
    ['whole items in their order', [{ id: 'a', sourceText: 's', outputText: 'o', createdAt: 't' }, { id: 'b', sourceText: 's', outputText: 'o', createdAt: 't', extra: 1 }], ['a', 'b']],
    ['an item missing a member is left out', [{ id: 'a', sourceText: 's', outputText: 'o' }, { id: 'b', sourceText: 's', outputText: 'o', createdAt: 't' }], ['b']],
    ['items of other types are left out', [{ id: 1, sourceText: 's', outputText: 'o', createdAt: 't' }, 'x', null], []],
    ['a history that is not a list is empty', 'x', []],
  ])('reads the stored history: %s', (_, history, ids) => {
    const store = useTextPolishStore()
    store.applyPersistedTextPolish({ history })
    expect(store.history.map((h) => h.id)).toEqual(ids)
  })

  it('keeps the newest 80 results', async () => {
    const store = useTextPolishStore()
    store.history = Array.from({ length: 80 }, (_, i) => ({ id: `text-${i}`, sourceText: 's', outputText: 'o', createdAt: '' }))
    store.textModelId = 'text-1'
    store.inputText = '新的'
    await store.polishInputText()
    expect(store.history).toHaveLength(80)
    expect(store.history[0]!.sourceText).toBe('新的')
    expect(store.history.at(-1)!.id).toBe('text-78')
  })

  it('on mount replaces a vanished model and reports it', async () => {
    const store = useTextPolishStore()
    store.textModelId = 'gone'
    await store.prepareTextModel()
    expect(store.textModelId).toBe('text-1')
    expect(store.message).toBe('文本润色原选择已失效，已回退到“通义”。')
    desktop.handle('list_public_model_catalog', () => {
      throw '离线'
    })
    await store.prepareTextModel()
    expect(store.textModelId).toBe('')
    expect(store.message).toBe('服务目录不可用：离线')
  })
})
