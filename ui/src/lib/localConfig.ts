// The desktop's local config document, one plain JSON value per key. The desktop answers these
// commands only for the hub window; elsewhere the first read is refused.

import { invokeDesktop, listenEvent, type LocalConfigDocument } from './desktop'

export const CONFIG_KEYS = {
  settings: 'tidewell.settings.v1',
  voicePolish: 'tidewell.voicePolish.v1',
  textPolish: 'tidewell.textPolish.v1',
  shortcuts: 'tidewell.shortcuts.v1',
  sessionManage: 'tidewell.sessionManage.v1',
} as const

export const NOT_PLAIN_JSON_TEXT = '配置内容不是有效 JSON，无法写入客户端文件。'

export function isPlainJson(value: unknown): boolean {
  if (value === null || typeof value === 'string' || typeof value === 'boolean') return true
  if (typeof value === 'number') return Number.isFinite(value)
  if (Array.isArray(value)) return value.every(isPlainJson)
  if (typeof value === 'object') {
    const proto = Object.getPrototypeOf(value)
    if (proto !== Object.prototype && proto !== null) return false
    return Object.values(value as Record<string, unknown>).every(isPlainJson)
  }
  return false
}

export async function readLocalConfig<T>(key: string, fallback: T): Promise<unknown> {
  const value = await invokeDesktop('read_local_config_value', { key })
  return value === null || value === undefined ? fallback : value
}

export async function writeLocalConfig(key: string, value: unknown): Promise<void> {
  if (!isPlainJson(value)) throw new Error(NOT_PLAIN_JSON_TEXT)
  await invokeDesktop('write_local_config_value', { key, value })
}

export async function subscribeLocalConfig(handler: (document: LocalConfigDocument) => void): Promise<() => void> {
  const stop = listenEvent('local-config-changed', handler)
  try {
    await invokeDesktop('start_local_config_watch')
  } catch (e) {
    stop()
    throw e
  }
  return stop
}
