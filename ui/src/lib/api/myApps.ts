// The my-app routes: apps the desktop hosts or links, each answered with its service state.

import { bool, listOf, maybe, num, optional, record, text } from '../decode'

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
