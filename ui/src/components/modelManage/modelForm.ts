import { asText } from '../../lib/lenient'
import type { ModelCapability, ModelFormValue, PrivateModelRecord } from '../../stores/modelManage'

export interface PresetModel {
  key: string
  label: string
  modelName: string
  provider?: string
  displayName: string
  description: string
  recommended?: boolean
  comingSoon?: boolean
  baseUrl: string
}

export interface VendorPreset {
  key: string
  label: string
  group: 'text' | 'asr'
  apiKeyPlaceholder: string
  apiKeyHelp: string
  consoleUrl: string
  consoleLabel: string
  color: string
  models: PresetModel[]
}

export const CUSTOM_VENDOR = 'custom'
const BAILIAN_CONSOLE = 'https://bailian.console.aliyun.com/?tab=model#/api-key'
const QWEN_BASE = 'https://dashscope.aliyuncs.com/compatible-mode/v1'
const ALIYUN_WS = 'wss://dashscope.aliyuncs.com/api-ws/v1/inference'
const TENCENT_WS = 'wss://asr.cloud.tencent.com/asr/v2'
const DEEPSEEK_BASE = 'https://api.deepseek.com/v1'

export const vendorPresets: VendorPreset[] = [
  {
    key: 'xiaomi', label: '小米 MiMo', group: 'text', color: '#ff6900',
    apiKeyPlaceholder: '请输入小米 MiMo API Key', apiKeyHelp: '请先在小米 MiMo 平台开通文本模型套餐，再复制可用 API Key。',
    consoleUrl: 'https://platform.xiaomimimo.com/', consoleLabel: '前往小米 MiMo',
    models: [{ key: 'mimo-v25', label: 'MiMo V2.5', modelName: 'mimo-v2.5', displayName: '小米 MiMo V2.5', description: '当前已接入的中文文本模型，适合文本润色和口述整理。', recommended: true, baseUrl: 'https://api.xiaomimimo.com/v1' }],
  },
  {
    key: 'qwen', label: '阿里通义', group: 'text', color: '#615ced',
    apiKeyPlaceholder: '请输入阿里云百炼 API Key', apiKeyHelp: '请前往阿里云百炼控制台开通模型服务，并在 API Key 管理页复制密钥。',
    consoleUrl: BAILIAN_CONSOLE, consoleLabel: '打开百炼 API Key',
    models: [
      { key: 'qwen-plus', label: 'Qwen Plus', modelName: 'qwen-plus', displayName: '通义千问 Plus', description: '中文质量和成本平衡，适合默认文本润色。', recommended: true, baseUrl: QWEN_BASE },
      { key: 'qwen-turbo', label: 'Qwen Turbo', modelName: 'qwen-turbo', displayName: '通义千问 Turbo', description: '速度和成本优先，适合高频短文本处理。', baseUrl: QWEN_BASE },
    ],
  },
  {
    key: 'aliyun-realtime-asr', label: '阿里实时 ASR', group: 'asr', color: '#ff6a00',
    apiKeyPlaceholder: '请输入阿里云百炼 API Key', apiKeyHelp: '阿里实时 ASR 使用百炼 API Key，录音时由 Tidewell App 通过 WebSocket 边录边识别。',
    consoleUrl: BAILIAN_CONSOLE, consoleLabel: '打开百炼 API Key',
    models: [
      { key: 'fun-asr-realtime', label: 'Fun-ASR Realtime', modelName: 'fun-asr-realtime', provider: 'aliyun-realtime-asr', displayName: '阿里 Fun-ASR Realtime', description: '主推实时 ASR，录音时通过阿里 WebSocket 边录边识别。', recommended: true, baseUrl: ALIYUN_WS },
      { key: 'paraformer-realtime-v2', label: 'Paraformer Realtime V2', modelName: 'paraformer-realtime-v2', provider: 'aliyun-realtime-asr', displayName: '阿里 Paraformer Realtime V2', description: '低成本实时 ASR 备选，录音时通过阿里 WebSocket 边录边识别。', baseUrl: ALIYUN_WS },
    ],
  },
  {
    key: 'tencent-realtime-asr', label: '腾讯云实时 ASR', group: 'asr', color: '#0052d9',
    apiKeyPlaceholder: '请输入 JSON：{"appId":"...","secretId":"...","secretKey":"..."}', apiKeyHelp: '腾讯云实时 ASR 需要 AppID、SecretId、SecretKey，录音时由 Tidewell App 通过 WebSocket 边录边识别。',
    consoleUrl: 'https://console.cloud.tencent.com/cam/capi', consoleLabel: '打开腾讯云 API 密钥',
    models: [
      { key: 'tencent-16k-zh', label: '16k 普通话', modelName: '16k_zh', provider: 'tencent-realtime-asr', displayName: '腾讯云实时 ASR 16k 普通话', description: '腾讯云实时识别默认中文模型，录音时通过腾讯云 WebSocket 边录边识别。', recommended: true, baseUrl: TENCENT_WS },
      { key: 'tencent-16k-zh-video', label: '16k 视频场景', modelName: '16k_zh_video', provider: 'tencent-realtime-asr', displayName: '腾讯云实时 ASR 视频场景', description: '更偏远场或视频音频场景，录音时通过腾讯云 WebSocket 边录边识别。', baseUrl: TENCENT_WS },
    ],
  },
  {
    key: 'iflytek-realtime-asr', label: '讯飞实时转写', group: 'asr', color: '#1a6fff',
    apiKeyPlaceholder: '请输入 JSON：{"appId":"...","apiKey":"...","apiSecret":"..."}', apiKeyHelp: '讯飞实时转写需要 APPID、APIKey、APISecret，录音时由 Tidewell App 通过 WebSocket 边录边识别。',
    consoleUrl: 'https://console.xfyun.cn/services/rta', consoleLabel: '打开讯飞实时转写',
    models: [{ key: 'iflytek-rtasr-standard', label: '实时转写标准版', modelName: 'rtasr-standard', provider: 'iflytek-realtime-asr', displayName: '讯飞实时转写标准版', description: '中文实时转写备选，录音时通过讯飞 WebSocket 边录边识别。', recommended: true, baseUrl: 'wss://rtasr.xfyun.cn/v1/ws' }],
  },
  {
    key: 'deepseek', label: 'DeepSeek', group: 'text', color: '#4d6bfe',
    apiKeyPlaceholder: '请输入 DeepSeek API Key', apiKeyHelp: '请前往 DeepSeek 开放平台的 API keys 页面创建并复制 API Key。',
    consoleUrl: 'https://platform.deepseek.com/api_keys', consoleLabel: '打开 DeepSeek API Keys',
    models: [
      { key: 'deepseek-chat', label: 'DeepSeek Chat', modelName: 'deepseek-chat', displayName: 'DeepSeek Chat', description: '通用文本润色和整理模型。', recommended: true, baseUrl: DEEPSEEK_BASE },
      { key: 'deepseek-reasoner', label: 'DeepSeek Reasoner', modelName: 'deepseek-reasoner', displayName: 'DeepSeek Reasoner', description: '更偏复杂推理，不建议作为高频语音润色默认项。', baseUrl: DEEPSEEK_BASE },
    ],
  },
  {
    key: 'openai', label: 'OpenAI', group: 'text', color: '#10a37f',
    apiKeyPlaceholder: '请输入 OpenAI API Key', apiKeyHelp: '请前往 OpenAI Platform 的 API keys 页面创建并复制 API Key。',
    consoleUrl: 'https://platform.openai.com/api-keys', consoleLabel: '打开 OpenAI API Keys',
    models: [{ key: 'gpt-4o-mini', label: 'GPT-4o mini', modelName: 'gpt-4o-mini', displayName: 'GPT-4o mini', description: '海外低成本文本处理模型。', recommended: true, baseUrl: 'https://api.openai.com/v1' }],
  },
  {
    key: 'gemini', label: 'Google Gemini', group: 'text', color: '#4285f4',
    apiKeyPlaceholder: '请输入 Google AI Studio API Key', apiKeyHelp: '请前往 Google AI Studio 创建 API Key，再用于 Gemini OpenAI 兼容接口。',
    consoleUrl: 'https://aistudio.google.com/app/apikey', consoleLabel: '打开 Google AI Studio',
    models: [{ key: 'gemini-25-flash', label: 'Gemini 2.5 Flash', modelName: 'gemini-2.5-flash', displayName: 'Gemini 2.5 Flash', description: '海外多模态模型，文本润色可用。', recommended: true, baseUrl: 'https://generativelanguage.googleapis.com/v1beta/openai' }],
  },
  {
    key: 'kimi', label: 'Moonshot Kimi', group: 'text', color: '#16191e',
    apiKeyPlaceholder: '请输入 Moonshot API Key', apiKeyHelp: '请前往 Moonshot 控制台创建并复制 API Key。',
    consoleUrl: 'https://platform.moonshot.cn/console/api-keys', consoleLabel: '打开 Moonshot API Keys',
    models: [{ key: 'kimi-k3', label: 'Kimi K3', modelName: 'kimi-k3', displayName: 'Kimi K3', description: '长文本能力较强，适合较长文本润色。', recommended: true, baseUrl: 'https://api.moonshot.cn/v1' }],
  },
  {
    key: 'zhipu', label: '智谱 GLM', group: 'text', color: '#3859ff',
    apiKeyPlaceholder: '请输入智谱 API Key', apiKeyHelp: '请前往智谱开放平台的 API keys 页面创建并复制密钥。',
    consoleUrl: 'https://open.bigmodel.cn/usercenter/apikeys', consoleLabel: '打开智谱 API Keys',
    models: [{ key: 'glm-52', label: 'GLM 5.2', modelName: 'glm-5.2', displayName: '智谱 GLM 5.2', description: '国内文本模型备选。', recommended: true, baseUrl: 'https://open.bigmodel.cn/api/paas/v4' }],
  },
  {
    key: 'volcengine', label: '火山方舟', group: 'text', color: '#1664ff',
    apiKeyPlaceholder: '请输入火山方舟 API Key', apiKeyHelp: '请前往火山方舟控制台开通模型并创建 API Key，模型使用推理接入点 ID。',
    consoleUrl: 'https://console.volcengine.com/ark/region:ark+cn-beijing/apiKey', consoleLabel: '打开方舟 API Key',
    models: [{ key: 'volcengine-endpoint', label: '推理接入点', modelName: '请替换为方舟推理接入点 ID', displayName: '火山方舟', description: '需要在自定义模式中填写真实推理接入点 ID。', comingSoon: true, baseUrl: 'https://ark.cn-beijing.volces.com/api/v3' }],
  },
]

export const findPreset = (key: string) => vendorPresets.find((p) => p.key === key)
export const presetsOf = (group: ModelCapability) => vendorPresets.filter((p) => p.group === group)

export function modelOptionLabel(m: PresetModel): string {
  return `${m.label}${m.recommended ? ' · 推荐' : ''}${m.comingSoon ? ' · 即将支持' : ''}`
}

export function defaultPresetModel(preset: VendorPreset | undefined): PresetModel | undefined {
  if (!preset) return undefined
  const usable = preset.models.filter((m) => !m.comingSoon)
  return usable.find((m) => m.recommended) ?? usable[0]
}

export interface ModelFormState {
  vendorKey: string
  modelKey: string
  apiKey: string
  name: string
  baseUrl: string
  model: string
}

export function resetFormState(record: PrivateModelRecord | null, group: ModelCapability): ModelFormState {
  const modelName = asText(record?.modelName)
  const baseUrl = asText(record?.baseUrl)
  const sameEndpoint = (m: PresetModel) => record !== null && m.modelName === modelName && m.baseUrl === baseUrl
  const preset =
    findPreset(asText(record?.vendorKey)) ??
    presetsOf(group).find((p) => p.models.some(sameEndpoint)) ??
    (group === 'asr' ? findPreset('aliyun-realtime-asr') : undefined)
  const model = preset ? (preset.models.find((m) => m.key === asText(record?.modelKey)) ?? preset.models.find(sameEndpoint) ?? defaultPresetModel(preset)) : undefined
  return {
    vendorKey: preset?.key ?? CUSTOM_VENDOR,
    modelKey: model?.key ?? '',
    apiKey: '',
    name: asText(record?.displayName),
    baseUrl,
    model: modelName,
  }
}

export type BuildResult = { ok: true; value: ModelFormValue } | { ok: false; error: string }

export function buildFormValue(state: ModelFormState, record: PrivateModelRecord | null, group: ModelCapability): BuildResult {
  const apiKey = state.apiKey.trim()
  if (apiKey === '' && record?.hasApiKey !== true) return { ok: false, error: '请先填写 API Key。' }
  const key = apiKey === '' ? {} : { apiKey }
  const preset = findPreset(state.vendorKey)
  if (preset) {
    const m = preset.models.find((x) => x.key === state.modelKey)
    if (!m) return { ok: false, error: '请先选择模型。' }
    if (m.comingSoon) return { ok: false, error: '该实时 ASR 模型将在下一阶段接入 WebSocket 音频流，当前版本暂不能保存使用。' }
    return {
      ok: true,
      value: { ...(record ? { id: record.id } : {}), name: m.displayName, group, baseUrl: m.baseUrl, model: m.modelName, provider: m.provider ?? 'openai-compatible', ...key, vendorKey: preset.key, modelKey: m.key, enabled: true, isDefault: false },
    }
  }
  if (group === 'asr') return { ok: false, error: 'ASR 只支持内置实时语音识别厂商，请选择阿里实时 ASR、腾讯云实时 ASR 或讯飞实时转写。' }
  const name = state.name.trim()
  const baseUrl = state.baseUrl.trim()
  const model = state.model.trim()
  if (name === '' || baseUrl === '' || model === '') return { ok: false, error: '请填写显示名称、请求路径和模型名称。' }
  return {
    ok: true,
    value: {
      ...(record ? { id: record.id } : {}),
      name,
      group: record?.capability ?? group,
      baseUrl,
      model,
      provider: 'openai-compatible',
      ...key,
      vendorKey: '',
      modelKey: '',
      enabled: record ? record.enabled === true : true,
      isDefault: record ? record.isDefault === true : false,
    },
  }
}

// A vendor of the table shows its own mark; anything else (a custom relay) shows its first letter.
export function vendorMark(key: string, label: string): { preset?: VendorPreset; letter: string; alt: string } {
  const preset = findPreset(key)
  if (preset) return { preset, letter: preset.label.charAt(0).toUpperCase(), alt: preset.label }
  const t = label.trim()
  return { letter: t === '' ? '自' : Array.from(t)[0]!.toUpperCase(), alt: t === '' ? '自定义模型' : t }
}

// A failed test's status line. The desktop's message already ends in its own code and diagnostic
// id; a second code after it would only repeat or contradict it.
export function testFailureText(reply: { message: string; errorCode?: string }): string {
  const message = reply.message || '模型测试失败。'
  if (message.includes('（错误码：')) return message
  return `${message}（错误码：${reply.errorCode || 'MODEL_CONNECTION_TEST_FAILED'}）`
}
