import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { useMyAppStore, type MyApp } from './myApp'

vi.mock('../lib/publicApi', async (original) => {
  const real = await original<typeof import('../lib/publicApi')>()
  return { ...real, listMyApps: vi.fn(), createMyApp: vi.fn(), updateMyApp: vi.fn(), startMyApp: vi.fn(), openMyApp: vi.fn(), deleteMyApp: vi.fn() }
})
const api = await import('../lib/publicApi')

const app = (id: string, over: Partial<MyApp> = {}): MyApp => ({ id, name: id, accessType: 'local', serviceStatus: 'running', serviceMessage: '', ...over })

beforeEach(() => {
  setActivePinia(createPinia())
  vi.clearAllMocks()
})

describe('the my-app store', () => {
  it('puts a created app first, replaces an updated one in place, and sends no absent members', async () => {
    const store = useMyAppStore()
    store.apps = [app('a'), app('b')]
    vi.mocked(api.createMyApp).mockResolvedValue(app('c', { serviceMessage: '已启动' }))
    await store.saveApp({ name: 'c', accessType: 'remote', remoteUrl: 'https://x.dev', port: undefined })
    expect(api.createMyApp).toHaveBeenCalledWith({ name: 'c', accessType: 'remote', remoteUrl: 'https://x.dev' })
    expect(store.message).toBe('已启动')
    vi.mocked(api.updateMyApp).mockResolvedValue(app('b', { name: '新' }))
    await store.saveApp({ id: 'b', name: '新', accessType: 'local', port: 18123 })
    expect(store.apps.map((a) => `${a.id}:${a.name}`)).toEqual(['c:c', 'a:a', 'b:新'])
    // A subdomain emptied in the form reaches the route as null, which unpublishes the app.
    await store.saveApp({ id: 'b', name: '新', accessType: 'local', port: 18123, publicSubdomain: null })
    expect(api.updateMyApp).toHaveBeenLastCalledWith('b', { name: '新', accessType: 'local', port: 18123, publicSubdomain: null })
  })

  it('shows a restarting app as starting at once and reloads the list when the start fails', async () => {
    const store = useMyAppStore()
    store.apps = [app('a', { serviceStatus: 'paused' })]
    let fail!: (e: unknown) => void
    vi.mocked(api.startMyApp).mockImplementation(() => new Promise((_r, reject) => (fail = reject)))
    vi.mocked(api.listMyApps).mockResolvedValue([app('a', { serviceStatus: 'failed', serviceMessage: '端口被占用' })])
    const run = store.restartApp('a')
    expect(store.apps[0]).toMatchObject({ serviceStatus: 'starting', serviceMessage: '服务启动中。' })
    expect(store.operatingIds).toEqual(['a'])
    fail(new Error('启动失败'))
    await expect(run).rejects.toThrow('启动失败')
    expect(store.apps[0]!.serviceMessage).toBe('端口被占用')
    expect(store.operatingIds).toEqual([])
  })

  it.each<[string, Partial<MyApp>, number]>([
    ['a local app that was not running reloads', { serviceStatus: 'paused' }, 1],
    ['a running local app does not', { serviceStatus: 'running' }, 0],
    ['a remote app does not', { accessType: 'remote', serviceStatus: 'unavailable' }, 0],
  ])('opening: %s', async (_, over, reloads) => {
    const store = useMyAppStore()
    store.apps = [app('a', over)]
    vi.mocked(api.openMyApp).mockResolvedValue({ ok: true })
    vi.mocked(api.listMyApps).mockResolvedValue(store.apps)
    await store.openApp('a', 'browser')
    expect(api.openMyApp).toHaveBeenCalledWith('a', 'browser')
    expect(api.listMyApps).toHaveBeenCalledTimes(reloads)
  })
})
