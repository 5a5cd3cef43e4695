// My apps: small web apps the desktop hosts or links, managed through the sidecar's my-app routes.

import { defineStore } from 'pinia'
import { ref } from 'vue'
import { errorText } from '../lib/errors'
import * as api from '../lib/publicApi'
import type { AccessType, MyApp } from '../lib/api/myApps'

export type { AccessType, MyApp, ServiceStatus } from '../lib/api/myApps'

export interface MyAppSaveValue {
  id?: string
  name: string
  logoDataUrl?: string
  accessType: AccessType
  port?: number
  remoteUrl?: string
  // null on an update unpublishes the app; left out, the stored subdomain stays.
  publicSubdomain?: string | null
  zipDataUrl?: string
}

export const LOAD_APPS_FAILED_TEXT = '读取我的应用失败。'
export const SAVE_APP_FAILED_TEXT = '保存我的应用失败。'
export const STARTING_TEXT = '服务启动中。'

// Members that are absent are not sent at all.
function body(value: MyAppSaveValue): Record<string, unknown> {
  const out: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(value)) if (v !== undefined && k !== 'id') out[k] = v
  return out
}

export const useMyAppStore = defineStore('myApp', () => {
  const apps = ref<MyApp[]>([])
  const loading = ref(false)
  const saving = ref(false)
  const operatingIds = ref<string[]>([])
  const allocatingPort = ref(false)
  const message = ref('')

  const replace = (app: MyApp) => {
    apps.value = apps.value.map((a) => (a.id === app.id ? app : a))
  }

  async function operate<T>(id: string, work: () => Promise<T>): Promise<T> {
    operatingIds.value = [...operatingIds.value, id]
    try {
      return await work()
    } finally {
      operatingIds.value = operatingIds.value.filter((x) => x !== id)
    }
  }

  async function loadApps() {
    loading.value = true
    try {
      apps.value = await api.listMyApps()
      message.value = ''
    } catch (e) {
      message.value = errorText(e, LOAD_APPS_FAILED_TEXT)
      throw e
    } finally {
      loading.value = false
    }
  }

  async function allocatePort(): Promise<number> {
    allocatingPort.value = true
    try {
      return (await api.allocateMyAppPort()).port
    } finally {
      allocatingPort.value = false
    }
  }

  async function saveApp(value: MyAppSaveValue): Promise<MyApp> {
    saving.value = true
    try {
      const app = value.id ? await api.updateMyApp(value.id, body(value)) : await api.createMyApp(body(value))
      if (apps.value.some((a) => a.id === app.id)) replace(app)
      else apps.value = [app, ...apps.value]
      message.value = app.serviceMessage ?? ''
      return app
    } catch (e) {
      message.value = errorText(e, SAVE_APP_FAILED_TEXT)
      throw e
    } finally {
      saving.value = false
    }
  }

  const removeApp = (id: string) =>
    operate(id, async () => {
      await api.deleteMyApp(id)
      apps.value = apps.value.filter((a) => a.id !== id)
    })

  const restartApp = (id: string) =>
    operate(id, async () => {
      const current = apps.value.find((a) => a.id === id)
      if (current) replace({ ...current, serviceStatus: 'starting', serviceMessage: STARTING_TEXT })
      try {
        replace(await api.startMyApp(id))
      } catch (e) {
        await loadApps().catch(() => undefined)
        throw e
      }
    })

  const openApp = (id: string, target: 'tidewell' | 'browser') =>
    operate(id, async () => {
      const app = apps.value.find((a) => a.id === id)
      try {
        await api.openMyApp(id, target)
      } catch (e) {
        await loadApps().catch(() => undefined)
        throw e
      }
      if (app && app.accessType === 'local' && app.serviceStatus !== 'running') await loadApps().catch(() => undefined)
    })

  return { apps, loading, saving, operatingIds, allocatingPort, message, loadApps, allocatePort, saveApp, removeApp, restartApp, openApp }
})
