// The App access token routes: records as listed, created and revoked, and the answer of a
// token request that the desktop's user approves or refuses.

import { listOf, maybe, oneOf, record, text, type Decoder } from '../decode'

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
