// Model records: the public catalog (from the desktop, or from the sidecar's model route outside
// it) and the private models the desktop keeps. The catalog is secret-free.

import { isPlainObject, type Decoder } from '../decode'

export type ModelCapability = 'asr' | 'text' | string

export interface PublicModelCatalogRecord {
  id: string
  capability: ModelCapability
  enabled: boolean
  [key: string]: unknown
}

export interface PrivateModelRecord {
  id: string
  capability: ModelCapability
  [key: string]: unknown
}

export interface PrivateModelTestResponse {
  success: boolean
  errorCode?: string
  message: string
}

// An entry without an id or a capability cannot be chosen, so it is left out rather than refused.
export const decodeModelCatalog: Decoder<PublicModelCatalogRecord[]> = (value) => {
  if (!Array.isArray(value)) throw new Error('公共模型目录格式无效。')
  const out: PublicModelCatalogRecord[] = []
  for (const m of value) {
    if (!isPlainObject(m) || typeof m.id !== 'string' || m.id === '' || typeof m.capability !== 'string') continue
    out.push({ ...m, id: m.id, capability: m.capability, enabled: m.enabled === true })
  }
  return out
}

export const decodePrivateModels: Decoder<PrivateModelRecord[]> = (value) => {
  if (!Array.isArray(value)) throw new Error('本机私有模型格式无效。')
  const out: PrivateModelRecord[] = []
  for (const m of value) {
    if (!isPlainObject(m) || typeof m.id !== 'string' || typeof m.capability !== 'string') continue
    out.push({ ...m, id: m.id, capability: m.capability })
  }
  return out
}

// A saved record is read with the form's own id and capability standing in for missing ones, so
// only the object itself is checked here.
export const decodeSavedModel: Decoder<Record<string, unknown>> = (value) => (isPlainObject(value) ? value : {})

export const decodeModelTest: Decoder<PrivateModelTestResponse> = (value) => {
  const r = isPlainObject(value) ? value : {}
  return {
    success: r.success === true,
    errorCode: typeof r.errorCode === 'string' ? r.errorCode : undefined,
    message: typeof r.message === 'string' ? r.message : '',
  }
}
