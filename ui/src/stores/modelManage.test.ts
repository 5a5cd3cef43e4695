import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import { resolveModelSelection, useModelManageStore, type PublicModelCatalogRecord } from './modelManage'

const CATALOG: PublicModelCatalogRecord[] = [
  { id: 'a1', displayName: '识别一', capability: 'asr', enabled: true, isDefault: false },
  { id: 'a2', displayName: '识别二', capability: 'asr', enabled: true, isDefault: true },
  { id: 't0', displayName: '停用', capability: 'text', enabled: false, isDefault: true },
  { id: 't1', displayName: '文本一', capability: 'text', enabled: true, isDefault: false },
]

describe('choosing a model', () => {
  it.each([
    ['asr', 'a1', { modelId: 'a1', message: '' }],
    ['asr', '', { modelId: 'a2', message: '语音转文字已使用服务默认模型“识别二”。' }],
    ['asr', 'gone', { modelId: 'a2', message: '语音转文字原选择已失效，已回退到“识别二”。' }],
    ['text', 't0', { modelId: 't1', message: '语音转文字原选择已失效，已回退到“文本一”。' }],
    ['image', '', { modelId: '', message: '语音转文字没有可用模型，请在模型管理中添加并启用对应能力。' }],
  ])('%s with stored "%s"', (capability, stored, expected) =>
    expect(resolveModelSelection(CATALOG, capability, stored, '语音转文字')).toEqual(expected),
  )
})

describe('the model manage store', () => {
  let desktop: FakeDesktop
  beforeEach(() => {
    setActivePinia(createPinia())
    desktop = installFakeDesktop({ list_public_model_catalog: () => CATALOG, list_private_models: () => [{ id: 'p1', capability: 'text' }] })
  })
  afterEach(() => {
    desktop.uninstall()
    vi.unstubAllGlobals()
  })

  it('loads the catalog and the private models through the desktop', async () => {
    const store = useModelManageStore()
    await store.hydrateModelManage()
    expect(store.serviceModels.map((m) => m.id)).toEqual(['a1', 'a2', 't0', 't1'])
    expect(store.groupModels('text').map((m) => m.id)).toEqual(['p1'])
    expect(store.message).toBe('')
    expect(store.loading).toBe(false)
  })

  it('notes each failed load with its text, or the fallback of the model commands', async () => {
    desktop.handle('list_public_model_catalog', () => {
      throw '  目录服务离线 '
    })
    desktop.handle('list_private_models', () => {
      throw ''
    })
    const store = useModelManageStore()
    store.serviceModels = CATALOG
    await store.hydrateModelManage()
    expect(store.serviceModels).toEqual([])
    expect(store.models).toEqual([])
    expect(store.message).toBe('服务目录不可用：目录服务离线 本机私有模型不可用：模型管理操作失败，请查看本机日志。')
  })

  it('empties the catalog when a refresh fails and passes the failure on', async () => {
    const store = useModelManageStore()
    store.serviceModels = CATALOG
    desktop.handle('list_public_model_catalog', () => 'not a list')
    await expect(store.refreshServiceModels()).rejects.toThrow()
    expect(store.serviceModels).toEqual([])
  })

  it('reads the catalog from the public API in a plain browser', async () => {
    desktop.uninstall()
    vi.stubGlobal('fetch', async (url: string) => {
      expect(url).toBe('http://127.0.0.1:18080/v1/models')
      return new Response(JSON.stringify([CATALOG[1]]), { status: 200 })
    })
    const store = useModelManageStore()
    await store.hydrateModelManage()
    expect(store.serviceModels.map((m) => m.id)).toEqual(['a2'])
    expect(store.models).toEqual([])
    expect(store.resolveSelection('asr', '', '语音转文字').modelId).toBe('a2')
  })
})

describe('the model manage store actions', () => {
  let desktop: FakeDesktop
  const RECORD = {
    id: 'p1',
    displayName: '小米 MiMo V2.5',
    capability: 'text',
    baseUrl: 'https://example.test/v1',
    modelName: 'mimo-v2.5',
    provider: '',
    vendorKey: 'xiaomi',
    modelKey: 'mimo-v25',
    enabled: false,
    isDefault: false,
    apiKey: '',
    hasApiKey: true,
  }
  beforeEach(() => {
    vi.useFakeTimers()
    setActivePinia(createPinia())
    desktop = installFakeDesktop({
      list_public_model_catalog: () => CATALOG,
      list_private_models: () => [RECORD],
      save_private_model: (a) => ({ ...(a.request as object), id: 'p1', hasApiKey: true }),
      delete_private_model: () => null,
    })
  })
  afterEach(() => {
    desktop.uninstall()
    vi.useRealTimers()
  })

  it.each([
    ['a new model', undefined, '模型配置已安全保存，服务目录正在后台刷新。'],
    ['an edited model', 'p1', '模型配置已更新，服务目录正在后台刷新。'],
  ])('saves %s and reloads both lists', async (_, id, expected) => {
    const store = useModelManageStore()
    const saved = await store.saveModel({ id, name: '自建', group: 'text', baseUrl: 'https://relay.test/v1', model: 'gpt-4o-mini', provider: 'openai-compatible', vendorKey: '', modelKey: '', enabled: true, isDefault: false })
    expect(saved.id).toBe('p1')
    const request = desktop.calls.find((c) => c.name === 'save_private_model')!.args.request as Record<string, unknown>
    // Empty vendor and model keys and an absent key are left out, so the desktop keeps the stored key.
    expect(request).toEqual({ ...(id ? { id } : {}), displayName: '自建', capability: 'text', enabled: true, isDefault: false, provider: 'openai-compatible', baseUrl: 'https://relay.test/v1', modelName: 'gpt-4o-mini' })
    expect(store.models.map((m) => m.id)).toEqual(['p1'])
    expect(store.message).toBe(expected)
    expect(store.saving).toBe(false)
  })

  it('keeps a save that landed when the lists cannot be reloaded', async () => {
    const store = useModelManageStore()
    store.models = [{ id: 'p1', capability: 'text', displayName: '旧' }, { id: 'p2', capability: 'asr' }]
    desktop.handle('list_private_models', () => {
      throw 'x'
    })
    desktop.handle('list_public_model_catalog', () => {
      throw ''
    })
    await store.saveModel({ id: 'p1', name: '新', group: 'text', baseUrl: 'b', model: 'm', provider: 'openai-compatible', vendorKey: '', modelKey: '', enabled: true, isDefault: false })
    expect(store.models.map((m) => [m.id, m.displayName])).toEqual([['p1', '新'], ['p2', undefined]])
    expect(store.message).toBe('模型配置已安全保存，但服务目录暂未刷新：模型管理操作失败，请查看本机日志。')
  })

  it('shows the refusal of a save and passes it on', async () => {
    desktop.handle('save_private_model', () => {
      throw '上游拒绝了这个 API Key'
    })
    const store = useModelManageStore()
    await expect(store.saveModel({ name: 'n', group: 'text', baseUrl: 'b', model: 'm', provider: 'openai-compatible', vendorKey: '', modelKey: '', enabled: true, isDefault: false })).rejects.toThrow('上游拒绝了这个 API Key')
    expect(store.message).toBe('上游拒绝了这个 API Key')
    expect(store.saving).toBe(false)
  })

  it.each([
    [{ enabled: true }, { enabled: true, isDefault: false }],
    [{ isDefault: true }, { enabled: false, isDefault: true }],
  ])('changes only the status %o of a record and keeps its stored key', async (change, flags) => {
    const store = useModelManageStore()
    await store.updateModelStatus(RECORD, change)
    expect(desktop.calls.find((c) => c.name === 'save_private_model')!.args.request).toEqual({
      id: 'p1',
      displayName: '小米 MiMo V2.5',
      capability: 'text',
      provider: 'openai-compatible',
      vendorKey: 'xiaomi',
      modelKey: 'mimo-v25',
      baseUrl: 'https://example.test/v1',
      modelName: 'mimo-v2.5',
      ...flags,
    })
  })

  it('removes a model at once and refreshes the catalog later', async () => {
    const store = useModelManageStore()
    store.models = [RECORD]
    store.serviceModels = [...CATALOG, { id: 'p1', capability: 'text', enabled: true }]
    await store.removeModel('p1')
    expect(desktop.calls.find((c) => c.name === 'delete_private_model')!.args).toEqual({ modelId: 'p1' })
    expect(store.models).toEqual([])
    expect(store.serviceModels.map((m) => m.id)).not.toContain('p1')
    expect(store.message).toBe('模型配置已删除，服务目录正在后台刷新。')
    const before = desktop.calls.filter((c) => c.name === 'list_public_model_catalog').length
    desktop.handle('list_public_model_catalog', () => {
      throw '目录离线'
    })
    await vi.advanceTimersByTimeAsync(2500)
    expect(desktop.calls.filter((c) => c.name === 'list_public_model_catalog').length).toBe(before + 1)
    expect(store.message).toBe('模型配置已删除，但服务目录暂未刷新：目录离线')
  })

  it('shows the refusal of a delete and keeps the lists', async () => {
    desktop.handle('delete_private_model', () => {
      throw ''
    })
    const store = useModelManageStore()
    store.models = [RECORD]
    await expect(store.removeModel('p1')).rejects.toThrow()
    expect(store.message).toBe('模型管理操作失败，请查看本机日志。')
    expect(store.models).toHaveLength(1)
  })

  it('reads a test reply into its three members', async () => {
    desktop.handle('test_private_model', () => ({ success: false, errorCode: 'UPSTREAM_401', message: '密钥无效' }))
    const store = useModelManageStore()
    expect(await store.testModel({ name: 'n', group: 'asr', baseUrl: 'b', model: 'm', provider: 'aliyun-realtime-asr', apiKey: 'k', vendorKey: 'v', modelKey: 'mk', enabled: true, isDefault: false })).toEqual({ success: false, errorCode: 'UPSTREAM_401', message: '密钥无效' })
    expect((desktop.calls.at(-1)!.args.request as Record<string, unknown>).apiKey).toBe('k')
  })
})
