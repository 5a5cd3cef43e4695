import { defineStore } from 'pinia'
import { ref } from 'vue'
import { invokeModelCommand, isDesktopMode } from '../lib/desktop'
import { errorText } from '../lib/errors'
import { asText } from '../lib/lenient'
import { listServiceModels } from '../lib/publicApi'
import type { ModelCapability, PrivateModelRecord, PrivateModelTestResponse, PublicModelCatalogRecord } from '../lib/api/modelRecords'

export type { ModelCapability, PrivateModelRecord, PrivateModelTestResponse, PublicModelCatalogRecord } from '../lib/api/modelRecords'

// What the model form produces; an absent apiKey keeps the stored key.
export interface ModelFormValue {
  id?: string
  name: string
  group: ModelCapability
  baseUrl: string
  model: string
  provider: string
  apiKey?: string
  vendorKey: string
  modelKey: string
  enabled: boolean
  isDefault: boolean
}

export function saveRequestOf(value: ModelFormValue): Record<string, unknown> {
  const request: Record<string, unknown> = {
    id: value.id,
    displayName: value.name,
    capability: value.group,
    enabled: value.enabled,
    isDefault: value.isDefault,
    provider: value.provider,
    baseUrl: value.baseUrl,
    modelName: value.model,
  }
  if (value.id === undefined) delete request.id
  if (value.vendorKey !== '') request.vendorKey = value.vendorKey
  if (value.modelKey !== '') request.modelKey = value.modelKey
  if (value.apiKey !== undefined && value.apiKey !== '') request.apiKey = value.apiKey
  return request
}

export const CATALOG_REFRESH_DELAY_MS = 2500

export interface ModelSelection {
  modelId: string
  message: string
}

async function loadCatalog(): Promise<PublicModelCatalogRecord[]> {
  return isDesktopMode() ? invokeModelCommand('list_public_model_catalog') : listServiceModels()
}

export function resolveModelSelection(catalog: PublicModelCatalogRecord[], capability: ModelCapability, storedId: string, label: string): ModelSelection {
  const candidates = catalog.filter((m) => m.capability === capability && m.enabled)
  if (storedId !== '' && candidates.some((m) => m.id === storedId)) return { modelId: storedId, message: '' }
  const chosen = candidates.find((m) => m.isDefault === true) ?? candidates[0]
  if (!chosen) return { modelId: '', message: `${label}没有可用模型，请在模型管理中添加并启用对应能力。` }
  const name = typeof chosen.displayName === 'string' ? chosen.displayName : chosen.id
  return {
    modelId: chosen.id,
    message: storedId !== '' ? `${label}原选择已失效，已回退到“${name}”。` : `${label}已使用服务默认模型“${name}”。`,
  }
}

export const useModelManageStore = defineStore('modelManage', () => {
  const serviceModels = ref<PublicModelCatalogRecord[]>([])
  const models = ref<PrivateModelRecord[]>([])
  const loading = ref(false)
  const saving = ref(false)
  const message = ref('')

  const groupModels = (capability: ModelCapability) => models.value.filter((m) => m.capability === capability)
  const enabledServiceModels = (capability: ModelCapability) =>
    serviceModels.value.filter((m) => m.capability === capability && m.enabled)

  async function hydrateModelManage() {
    loading.value = true
    const notes: string[] = []
    try {
      try {
        serviceModels.value = await loadCatalog()
      } catch (e) {
        serviceModels.value = []
        notes.push(`服务目录不可用：${errorText(e, '读取公共模型目录失败。')}`)
      }
      try {
        models.value = isDesktopMode() ? await invokeModelCommand('list_private_models') : []
      } catch (e) {
        models.value = []
        notes.push(`本机私有模型不可用：${errorText(e, '读取本机私有模型失败。')}`)
      }
      message.value = notes.join(' ')
    } finally {
      loading.value = false
    }
  }

  async function refreshServiceModels() {
    try {
      serviceModels.value = await loadCatalog()
    } catch (e) {
      serviceModels.value = []
      throw e
    }
  }

  const resolveSelection = (capability: ModelCapability, storedId: string, label: string) =>
    resolveModelSelection(serviceModels.value, capability, storedId, label)

  async function testModel(value: ModelFormValue): Promise<PrivateModelTestResponse> {
    return invokeModelCommand('test_private_model', { request: saveRequestOf(value) })
  }

  async function saveModel(value: ModelFormValue): Promise<PrivateModelRecord> {
    saving.value = true
    try {
      let saved: PrivateModelRecord
      try {
        const r = await invokeModelCommand('save_private_model', { request: saveRequestOf(value) })
        saved = { ...r, id: typeof r.id === 'string' ? r.id : (value.id ?? ''), capability: typeof r.capability === 'string' ? r.capability : value.group }
      } catch (e) {
        message.value = errorText(e, '保存模型配置失败。')
        throw e
      }
      try {
        models.value = await invokeModelCommand('list_private_models')
      } catch {
        // The save landed; without a fresh list the saved record stands in front of the old ones.
        models.value = [saved, ...models.value.filter((m) => m.id !== saved.id)]
      }
      try {
        await refreshServiceModels()
        message.value = value.id !== undefined ? '模型配置已更新，服务目录正在后台刷新。' : '模型配置已安全保存，服务目录正在后台刷新。'
      } catch (e) {
        message.value = `模型配置已安全保存，但服务目录暂未刷新：${errorText(e, '公共模型目录刷新失败。')}`
      }
      return saved
    } finally {
      saving.value = false
    }
  }

  function updateModelStatus(record: PrivateModelRecord, change: { enabled?: boolean; isDefault?: boolean }) {
    return saveModel({
      id: record.id,
      name: asText(record.displayName),
      group: record.capability,
      baseUrl: asText(record.baseUrl),
      model: asText(record.modelName),
      provider: asText(record.provider) || 'openai-compatible',
      vendorKey: asText(record.vendorKey),
      modelKey: asText(record.modelKey),
      enabled: change.enabled ?? record.enabled === true,
      isDefault: change.isDefault ?? record.isDefault === true,
    })
  }

  async function removeModel(id: string) {
    saving.value = true
    try {
      try {
        await invokeModelCommand('delete_private_model', { modelId: id })
      } catch (e) {
        message.value = errorText(e, '删除模型配置失败。')
        throw e
      }
      models.value = models.value.filter((m) => m.id !== id)
      serviceModels.value = serviceModels.value.filter((m) => m.id !== id)
      message.value = '模型配置已删除，服务目录正在后台刷新。'
      // The desktop republishes the catalog in the background, so an immediate reload could still list the model.
      setTimeout(() => {
        refreshServiceModels().catch((e: unknown) => {
          message.value = `模型配置已删除，但服务目录暂未刷新：${errorText(e, '公共模型目录刷新失败。')}`
        })
      }, CATALOG_REFRESH_DELAY_MS)
    } finally {
      saving.value = false
    }
  }

  return {
    serviceModels,
    models,
    loading,
    saving,
    message,
    groupModels,
    enabledServiceModels,
    hydrateModelManage,
    refreshServiceModels,
    resolveSelection,
    testModel,
    saveModel,
    updateModelStatus,
    removeModel,
  }
})
