// The answer of text processing: the processed text and what produced it.

import { num, optional, record, text } from '../decode'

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
