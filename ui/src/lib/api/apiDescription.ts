// The sidecar's API description: the page reads its routes, tags and components leniently, member
// by member, so only the outline is checked here.

import { anyObject, listOf, optional, record } from '../decode'
import { requestPublicApi } from '../apiClient'

export interface ApiDescription {
  paths: Record<string, unknown>
  tags?: Record<string, unknown>[]
  components?: Record<string, unknown>
  [key: string]: unknown
}

export const decodeApiDescription = record<ApiDescription>({
  paths: anyObject,
  tags: optional(listOf(anyObject)),
  components: optional(anyObject),
})

export const getOpenApiDescription = () => requestPublicApi('/openapi.json', { decode: decodeApiDescription })
