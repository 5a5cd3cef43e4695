// The model routes: the public catalog (the page reads it here only outside the desktop) and text
// processing, whose answer is the processed text and what produced it.

import { num, optional, record, text } from '../decode'
import { requestPublicApi } from '../apiClient'
import { decodeModelCatalog } from './modelRecords'

export interface TextProcessAnswer {
  processedText: string
  elapsedMs?: number
  modelId?: string
  [key: string]: unknown
}

export const decodeTextProcessAnswer = record<TextProcessAnswer>({
  processedText: text,
  elapsedMs: optional(num),
  modelId: optional(text),
})

// ---------------------------------------------------------------- routes

export const listServiceModels = () => requestPublicApi('/v1/models', { decode: decodeModelCatalog })

export interface TextProcessRequest {
  modelId: string
  mode: string
  text: string
  audioDurationMs: number
  dictionary: string[]
  contextApp: string
  styleInstruction: string
}
export const processText = (request: TextProcessRequest) =>
  requestPublicApi('/v1/text/process', { method: 'POST', payload: request, retryTransientErrors: true, decode: decodeTextProcessAnswer })
