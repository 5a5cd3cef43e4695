import { createPinia, setActivePinia } from 'pinia'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, type App } from 'vue'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import SettingsView from './SettingsView.vue'

vi.mock('vue-sonner', () => ({ toast: { success: vi.fn(), error: vi.fn(), warning: vi.fn() } }))
const { toast } = await import('vue-sonner')

let desktop: FakeDesktop | undefined
let app: App | undefined
let host: HTMLElement

const q = <T extends Element = HTMLElement>(sel: string) => host.querySelector(sel) as T | null
const ACTIVE = { id: 't1', name: '官网后台', expiresAt: null, status: 'active', createdAt: '2026-01-02T03:04:05Z', revokedAt: null, lastUsedAt: null }
type Route = (url: string, init: RequestInit) => Response | Promise<Response>
const requests: { url: string; init: RequestInit }[] = []
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'X-Request-ID': 'rid-1', 'Content-Type': 'application/json' } })

async function mount(route: Route) {
  requests.length = 0
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    requests.push({ url, init })
    return route(url, init)
  })
  desktop = installFakeDesktop({
    get_login_launch: () => false,
    set_login_launch: () => null,
    get_public_api_tunnel_status: () => ({ enabled: false, subdomain: null, publicUrl: null, running: false }),
    read_local_config_value: () => null,
    write_local_config_value: () => null,
    get_public_api_token: () => '',
  })
  const pinia = createPinia()
  setActivePinia(pinia)
  host = document.createElement('div')
  document.body.appendChild(host)
  app = createApp(SettingsView).use(pinia)
  app.mount(host)
  await vi.waitFor(() => expect(desktop!.calls.some((c) => c.name === 'write_local_config_value')).toBe(true))
  await vi.waitFor(() => expect(q('[data-testid="settings-rows"]')).not.toBeNull())
}

afterEach(() => {
  app?.unmount()
  app = undefined
  host.remove()
  desktop?.uninstall()
  desktop = undefined
  vi.unstubAllGlobals()
  vi.clearAllMocks()
})

const commit = async (id: string, value: string) => {
  const input = q<HTMLInputElement>(`[data-testid="${id}"]`)!
  input.value = value
  input.dispatchEvent(new Event('input'))
  input.dispatchEvent(new Event('change'))
  await nextTick()
}

describe('the settings view', () => {
  it('lists the tokens and shows a dash for a token text it never received', async () => {
    await mount(() => json([ACTIVE, { ...ACTIVE, id: 't2', status: 'revoked' }, { ...ACTIVE, id: 't3', status: 'expired' }]))
    await vi.waitFor(() => expect(q('[data-testid="token-row-t1"]')).not.toBeNull())
    const cells = (id: string) => Array.from(q(`[data-testid="token-row-${id}"]`)!.querySelectorAll('td')).map((td) => td.textContent!.trim())
    expect(cells('t1').slice(0, 4)).toEqual(['官网后台', '-', '无', '有效'])
    expect(cells('t2')[3]).toBe('已撤销')
    expect(cells('t3')[3]).toBe('已过期')
    expect(q<HTMLButtonElement>('[data-testid="token-row-t2"] [title="撤销授权码"]')!.disabled).toBe(true)
    expect(q('[data-testid="token-row-t1"] [title="复制授权码"]')).toBeNull()
  })

  it('creates a token, puts it first with its text and clears the fields', async () => {
    await mount((_url, init) => (init.method === 'POST' ? json({ ...ACTIVE, id: 't9', name: 'Chrome 插件', token: 'tw_secret' }, 201) : json([ACTIVE])))
    await vi.waitFor(() => expect(q('[data-testid="token-row-t1"]')).not.toBeNull())
    expect(q<HTMLButtonElement>('[data-testid="token-create"]')!.disabled).toBe(true)
    await commit('token-name', '  Chrome 插件 ')
    q<HTMLButtonElement>('[data-testid="token-create"]')!.click()
    await vi.waitFor(() => expect(toast.success).toHaveBeenCalledWith('已创建授权码'))
    const post = requests.find((r) => r.init.method === 'POST')!
    expect(post.url).toBe('http://127.0.0.1:18080/v1/access-tokens')
    expect(JSON.parse(post.init.body as string)).toEqual({ name: 'Chrome 插件', expiresAt: null })
    await nextTick()
    const first = host.querySelector('tbody tr')!
    expect(first.getAttribute('data-testid')).toBe('token-row-t9')
    expect(first.textContent).toContain('tw_secret')
    expect(q<HTMLInputElement>('[data-testid="token-name"]')!.value).toBe('')
  })

  it('sends one revoke when pressed twice and replaces the row', async () => {
    let release: (r: Response) => void = () => {}
    await mount((_url, init) => (init.method === 'POST' ? new Promise<Response>((r) => (release = r)) : json([ACTIVE])))
    await vi.waitFor(() => expect(q('[data-testid="token-row-t1"]')).not.toBeNull())
    const button = q<HTMLButtonElement>('[data-testid="token-row-t1"] [title="撤销授权码"]')!
    button.click()
    button.click()
    await vi.waitFor(() => expect(requests.filter((r) => r.init.method === 'POST')).toHaveLength(1))
    expect(requests.at(-1)!.url).toBe('http://127.0.0.1:18080/v1/access-tokens/t1/revoke')
    release(json({ ...ACTIVE, status: 'revoked', revokedAt: '2026-01-03T00:00:00Z' }))
    await vi.waitFor(() => expect(toast.success).toHaveBeenCalledWith('已撤销授权码'))
    await nextTick()
    expect(q('[data-testid="token-row-t1"]')!.textContent).toContain('已撤销')
  })

  it('shows the refusal text of the service when a creation fails', async () => {
    await mount((_url, init) =>
      init.method === 'POST' ? json({ error: { code: 'ACCESS_TOKEN_EXPIRY_INVALID', message: '到期时间必须晚于当前时间。', requestId: 'rid-1', retryable: false } }, 422) : json([]),
    )
    await vi.waitFor(() => expect(host.textContent).toContain('暂无授权码。创建后，公网来源业务接口可使用 Authorization: Bearer 授权码访问。'))
    await commit('token-name', '过期')
    await commit('token-expiry', '2020-01-01T08:00')
    q<HTMLButtonElement>('[data-testid="token-create"]')!.click()
    await vi.waitFor(() => expect(toast.error).toHaveBeenCalled())
    expect(JSON.parse(requests.find((r) => r.init.method === 'POST')!.init.body as string).expiresAt).toBe(new Date('2020-01-01T08:00').toISOString())
    expect(vi.mocked(toast.error).mock.calls[0]![0]).toBe('创建授权码失败')
    expect(String((vi.mocked(toast.error).mock.calls[0]![1] as { description: string }).description)).toContain('到期时间必须晚于当前时间。（错误码：ACCESS_TOKEN_EXPIRY_INVALID')
  })

  it.each([
    ['english-name', '  Team Alpha_01! ', 'team-alpha-01', '已更新用户英文名'],
    ['concurrency', '0', '1', '已更新任务并发上限'],
    ['concurrency', '2.7', '2', '已更新任务并发上限'],
  ])('commits %s "%s" as "%s"', async (id, typed, shown, toastText) => {
    await mount(() => json([]))
    await commit(id, typed)
    await vi.waitFor(() => expect(vi.mocked(toast.success).mock.calls[0]?.[0]).toBe(toastText))
    await nextTick()
    expect(q<HTMLInputElement>(`[data-testid="${id}"]`)!.value).toBe(shown)
  })
})
