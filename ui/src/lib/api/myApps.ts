// The my-app routes: apps the desktop hosts or links, each answered with its service state.

import { bool, listOf, maybe, num, optional, record, text } from '../decode'
import { requestPublicApi } from '../apiClient'

export type AccessType = 'local' | 'remote'
export type ServiceStatus = 'starting' | 'running' | 'paused' | 'failed' | 'unavailable'

export interface MyApp {
  id: string
  name: string
  logoDataUrl?: string
  accessType: AccessType | string
  port?: number | null
  remoteUrl?: string | null
  publicSubdomain?: string | null
  localUrl?: string | null
  lanUrl?: string | null
  publicUrl?: string | null
  serviceStatus: ServiceStatus | string
  serviceMessage?: string
  [key: string]: unknown
}

export interface MyAppPort {
  port: number
}

export interface MyAppDone {
  ok: boolean
}

export const decodeMyApp = record<MyApp>({
  id: text,
  name: text,
  logoDataUrl: optional(text),
  accessType: text,
  port: maybe(num),
  remoteUrl: maybe(text),
  publicSubdomain: maybe(text),
  localUrl: maybe(text),
  lanUrl: maybe(text),
  publicUrl: maybe(text),
  serviceStatus: text,
  serviceMessage: optional(text),
})
export const decodeMyApps = listOf(decodeMyApp)
export const decodeMyAppPort = record<MyAppPort>({ port: num })
export const decodeMyAppDone = record<MyAppDone>({ ok: bool })

// ---------------------------------------------------------------- routes

const enc = encodeURIComponent
type Json = Record<string, unknown>

export const listMyApps = () => requestPublicApi('/v1/my-apps', { timeoutMs: 5_000, decode: decodeMyApps })
export const allocateMyAppPort = () =>
  requestPublicApi('/v1/my-apps/allocate-port', { method: 'POST', timeoutMs: 5_000, decode: decodeMyAppPort })
export const createMyApp = (app: Json) =>
  requestPublicApi('/v1/my-apps', { method: 'POST', payload: app, timeoutMs: 70_000, decode: decodeMyApp })
export const updateMyApp = (appId: string, a: Json) =>
  requestPublicApi(`/v1/my-apps/${enc(appId)}/update`, {
    method: 'POST',
    payload: {
      name: a.name,
      logoDataUrl: a.logoDataUrl,
      accessType: a.accessType,
      port: a.port,
      remoteUrl: a.remoteUrl,
      publicSubdomain: a.publicSubdomain,
      zipDataUrl: a.zipDataUrl,
    },
    timeoutMs: 70_000,
    decode: decodeMyApp,
  })
export const deleteMyApp = (appId: string) =>
  requestPublicApi(`/v1/my-apps/${enc(appId)}/delete`, { method: 'POST', timeoutMs: 20_000, decode: decodeMyAppDone })
export const startMyApp = (appId: string) =>
  requestPublicApi(`/v1/my-apps/${enc(appId)}/start`, { method: 'POST', timeoutMs: 20_000, decode: decodeMyApp })
export const openMyApp = (appId: string, target: 'tidewell' | 'browser') =>
  requestPublicApi(`/v1/my-apps/${enc(appId)}/open`, { method: 'POST', payload: { target }, timeoutMs: 20_000, decode: decodeMyAppDone })
