// The App access token routes: records as listed, created and revoked, and the answer of a
// token request that the desktop's user approves or refuses.

import { listOf, maybe, oneOf, record, text, type Decoder } from '../decode'
import { ACCESS_TOKEN_REFUSED_TEXT, requestPublicApi, setPublicApiToken } from '../apiClient'

export interface AccessTokenRecord {
  id: string
  name: string
  token?: string
  expiresAt: string | null
  status: string
  createdAt: string | null
  revokedAt: string | null
  lastUsedAt: string | null
}

export interface AccessTokenRequestAnswer {
  status: 'approved' | 'rejected'
  accessToken?: string | null
  expiresAt?: string | null
  [key: string]: unknown
}

const wireRecord = record({
  id: text,
  name: text,
  token: maybe(text),
  expiresAt: maybe(text),
  status: text,
  createdAt: maybe(text),
  revokedAt: maybe(text),
  lastUsedAt: maybe(text),
})

// The token text is there only in the answer that created it; a record without it has no copy action.
export const decodeAccessToken: Decoder<AccessTokenRecord> = (v, path = '$') => {
  const r = wireRecord(v, path)
  return {
    id: r.id,
    name: r.name,
    ...(typeof r.token === 'string' && r.token !== '' ? { token: r.token } : {}),
    expiresAt: r.expiresAt ?? null,
    status: r.status,
    createdAt: r.createdAt ?? null,
    revokedAt: r.revokedAt ?? null,
    lastUsedAt: r.lastUsedAt ?? null,
  }
}

export const decodeAccessTokens = listOf(decodeAccessToken)

export const decodeAccessTokenRequestAnswer = record<AccessTokenRequestAnswer>({
  status: oneOf(['approved', 'rejected'] as const),
  accessToken: maybe(text),
  expiresAt: maybe(text),
})

// ---------------------------------------------------------------- routes

const enc = encodeURIComponent

export async function requestAccessToken(name: string, expiresAt: string | null): Promise<AccessTokenRequestAnswer> {
  const answer = await requestPublicApi('/v1/access-tokens/request', {
    method: 'POST',
    payload: { name, expiresAt },
    decode: decodeAccessTokenRequestAnswer,
  })
  const token = typeof answer.accessToken === 'string' ? answer.accessToken : ''
  if (answer.status !== 'approved' || token.trim() === '') throw new Error(ACCESS_TOKEN_REFUSED_TEXT)
  await setPublicApiToken(token)
  return answer
}

export const createAccessToken = (name: string, expiresAt: string | null) =>
  requestPublicApi('/v1/access-tokens', { method: 'POST', payload: { name, expiresAt }, decode: decodeAccessToken })
export const listAccessTokens = () => requestPublicApi('/v1/access-tokens', { decode: decodeAccessTokens })
export const revokeAccessToken = (tokenId: string) =>
  requestPublicApi(`/v1/access-tokens/${enc(tokenId)}/revoke`, { method: 'POST', decode: decodeAccessToken })
