import { describe, expect, it } from 'vitest'
import type { PrivateModelRecord } from '../../stores/modelManage'
import { buildFormValue, modelOptionLabel, resetFormState, vendorMark, vendorPresets, type ModelFormState } from './modelForm'

const PRESET_RECORD: PrivateModelRecord = {
  id: 'p1', capability: 'text', displayName: '通义千问 Turbo', vendorKey: 'qwen', modelKey: 'qwen-turbo',
  modelName: 'qwen-turbo', baseUrl: 'https://dashscope.aliyuncs.com/compatible-mode/v1', enabled: false, isDefault: true, hasApiKey: true,
}
const CUSTOM_RECORD: PrivateModelRecord = {
  id: 'c1', capability: 'text', displayName: '自建中转', vendorKey: '', modelKey: '', provider: 'openai-compatible',
  modelName: 'gpt-4o-mini', baseUrl: 'https://relay.test/v1', enabled: false, isDefault: true, hasApiKey: true,
}

describe('the vendor table', () => {
  it('lists the eleven vendors in their order, with their flags in the model labels', () => {
    expect(vendorPresets.map((p) => p.key)).toEqual(['xiaomi', 'qwen', 'aliyun-realtime-asr', 'tencent-realtime-asr', 'iflytek-realtime-asr', 'deepseek', 'openai', 'gemini', 'kimi', 'zhipu', 'volcengine'])
    const labels = vendorPresets.flatMap((p) => p.models.map(modelOptionLabel))
    expect(labels).toContain('Qwen Plus · 推荐')
    expect(labels).toContain('Qwen Turbo')
    expect(labels).toContain('推理接入点 · 即将支持')
    expect(vendorPresets.find((p) => p.key === 'tencent-realtime-asr')!.apiKeyPlaceholder).toBe('请输入 JSON：{"appId":"...","secretId":"...","secretKey":"..."}')
  })

  it.each([
    ['qwen', '', '阿里通义', '阿'],
    ['openai-compatible', '  relay ', 'relay', 'R'],
    ['openai-compatible', '  ', '自定义模型', '自'],
  ])('marks %s labelled "%s"', (key, label, alt, letter) => {
    const mark = vendorMark(key, label)
    expect([mark.alt, mark.letter]).toEqual([alt, letter])
  })
})

describe('opening the form', () => {
  it.each([
    ['a new text model', null, 'text', { vendorKey: 'custom', modelKey: '' }],
    ['a new speech model', null, 'asr', { vendorKey: 'aliyun-realtime-asr', modelKey: 'fun-asr-realtime' }],
    ['a preset record', PRESET_RECORD, 'text', { vendorKey: 'qwen', modelKey: 'qwen-turbo' }],
    ['a record matched by its endpoint', { ...PRESET_RECORD, vendorKey: '', modelKey: '' }, 'text', { vendorKey: 'qwen', modelKey: 'qwen-turbo' }],
    ['a custom record', CUSTOM_RECORD, 'text', { vendorKey: 'custom', modelKey: '' }],
  ] as const)('for %s picks its vendor and model', (_, record, group, expected) => {
    const state = resetFormState(record, group)
    expect({ vendorKey: state.vendorKey, modelKey: state.modelKey }).toEqual(expected)
    expect(state.apiKey).toBe('')
  })
})

describe('building the form value', () => {
  const state = (patch: Partial<ModelFormState>): ModelFormState => ({ vendorKey: 'custom', modelKey: '', apiKey: '', name: '', baseUrl: '', model: '', ...patch })
  it.each([
    ['no key for a new model', state({ vendorKey: 'qwen', modelKey: 'qwen-plus' }), null, 'text', '请先填写 API Key。'],
    ['no model chosen', state({ vendorKey: 'qwen', apiKey: 'k' }), null, 'text', '请先选择模型。'],
    ['a coming-soon model', state({ vendorKey: 'volcengine', modelKey: 'volcengine-endpoint', apiKey: 'k' }), null, 'text', '该实时 ASR 模型将在下一阶段接入 WebSocket 音频流，当前版本暂不能保存使用。'],
    ['a custom speech model', state({ apiKey: 'k' }), null, 'asr', 'ASR 只支持内置实时语音识别厂商，请选择阿里实时 ASR、腾讯云实时 ASR 或讯飞实时转写。'],
    ['a custom model with a blank field', state({ apiKey: 'k', name: '名', baseUrl: ' ', model: 'm' }), null, 'text', '请填写显示名称、请求路径和模型名称。'],
  ] as const)('refuses %s', (_, s, record, group, error) => {
    expect(buildFormValue(s, record, group)).toEqual({ ok: false, error })
  })

  it('keeps the id and the stored key of a preset record edited without a key, enabled and not default', () => {
    expect(buildFormValue(resetFormState(PRESET_RECORD, 'text'), PRESET_RECORD, 'text')).toEqual({
      ok: true,
      value: { id: 'p1', name: '通义千问 Turbo', group: 'text', baseUrl: 'https://dashscope.aliyuncs.com/compatible-mode/v1', model: 'qwen-turbo', provider: 'openai-compatible', vendorKey: 'qwen', modelKey: 'qwen-turbo', enabled: true, isDefault: false },
    })
  })

  it('keeps the flags of a custom record and trims a rotated key', () => {
    const s = { ...resetFormState(CUSTOM_RECORD, 'text'), apiKey: '  sk-new  ' }
    expect(buildFormValue(s, CUSTOM_RECORD, 'text')).toEqual({
      ok: true,
      value: { id: 'c1', name: '自建中转', group: 'text', baseUrl: 'https://relay.test/v1', model: 'gpt-4o-mini', provider: 'openai-compatible', apiKey: 'sk-new', vendorKey: '', modelKey: '', enabled: false, isDefault: true },
    })
  })

  it('gives a preset speech model its own provider', () => {
    const r = buildFormValue(state({ vendorKey: 'tencent-realtime-asr', modelKey: 'tencent-16k-zh', apiKey: '{"appId":"1"}' }), null, 'asr')
    expect(r.ok && [r.value.provider, r.value.model, r.value.name, r.value.id]).toEqual(['tencent-realtime-asr', '16k_zh', '腾讯云实时 ASR 16k 普通话', undefined])
  })
})
