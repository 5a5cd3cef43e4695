import { createPinia, setActivePinia } from 'pinia'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, type App } from 'vue'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import HttpApiDocView from './HttpApiDocView.vue'

vi.mock('vue-sonner', () => ({ toast: { success: vi.fn(), error: vi.fn(), warning: vi.fn() } }))
const { toast } = await import('vue-sonner')

let desktop: FakeDesktop | undefined
let app: App | undefined
let host: HTMLElement
const q = (sel: string) => host.querySelector(sel) as HTMLElement | null
const DOC = { openapi: '3.1.0', info: { version: '1.2.0' }, servers: [{ url: 'http://127.0.0.1:18080' }], tags: [], paths: {} }
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'X-Request-ID': 'rid-1', 'Content-Type': 'application/json' } })
const tunnel = (enabled: boolean, subdomain: string | null, publicUrl: string | null) => ({ enabled, subdomain, publicUrl, running: enabled })

async function mount(handlers: Record<string, (a: Record<string, unknown>) => unknown>, route: (url: string) => Response = () => json(DOC)) {
  vi.stubGlobal('fetch', async (url: string) => route(url))
  desktop = installFakeDesktop({ get_public_api_token: () => '', set_public_api_token: () => null, ...handlers })
  const pinia = createPinia()
  setActivePinia(pinia)
  host = document.createElement('div')
  document.body.appendChild(host)
  app = createApp(HttpApiDocView).use(pinia)
  app.mount(host)
  await vi.waitFor(() => expect(host.textContent).toContain('OpenAPI 3.1.0'))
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

describe('the HTTP API description view', () => {
  it.each([
    ['on with a subdomain', tunnel(true, 'alice', 'https://alice.tunnel.test'), 'https://alice.tunnel.test', true],
    ['on without a subdomain', tunnel(true, null, 'https://x.tunnel.test'), '未开启外网访问，当前仅展示本机地址。', false],
    ['off', tunnel(false, 'alice', 'https://alice.tunnel.test'), '未开启外网访问，当前仅展示本机地址。', false],
  ])('shows the remote address with the tunnel %s', async (_, status, shown, copyable) => {
    await mount({ get_public_api_tunnel_status: () => status })
    expect(q('[data-testid="remote-address"]')!.textContent).toBe(shown)
    expect(Array.from(q('[data-testid="remote-section"]')!.querySelectorAll('button')).some((b) => b.textContent!.includes('复制'))).toBe(copyable)
    expect(q('[data-testid="doc-examples"]')!.textContent).toContain(copyable ? "'https://alice.tunnel.test/v1/text/process'" : "'http://127.0.0.1:18080/v1/text/process'")
    expect(q('[data-testid="token-status"]')!.textContent).toBe('尚未配置 App 授权码；内网来源可访问业务接口，公网来源会返回 401。')
    expect(host.textContent).toContain('当前文档没有可展示的 HTTP 接口。')
  })

  it('re-reads the tunnel after a refused switch and shows the fallback text', async () => {
    let reads = 0
    await mount({
      get_public_api_tunnel_status: () => (++reads === 1 ? tunnel(false, null, null) : tunnel(false, 'bob', null)),
      set_public_api_tunnel_enabled: () => {
        throw '隧道启动失败'
      },
    })
    q('[data-testid="external-switch"]')!.click()
    await vi.waitFor(() => expect(toast.error).toHaveBeenCalledWith('HTTP API 外网访问设置失败', { description: '请稍后重试。' }))
    expect(reads).toBe(2)
    expect(q('[data-testid="external-switch"]')!.getAttribute('aria-checked')).toBe('false')
  })

  it('applies an approved token to the desktop and reports its expiry; a refusal is shown in the status line', async () => {
    let answer: unknown = { status: 'approved', accessToken: ' tw_abc ', expiresAt: '2026-12-31T00:00:00Z' }
    await mount({ get_public_api_tunnel_status: () => tunnel(false, null, null) }, (url) => (url.endsWith('/v1/access-tokens/request') ? json(answer) : json(DOC)))
    const button = () => Array.from(host.querySelectorAll('button')).find((b) => b.textContent!.trim() === '申请 App 授权码')!
    button().click()
    await vi.waitFor(() => expect(q('[data-testid="token-status"]')!.textContent).toBe('App 授权码已应用到当前运行会话，到期时间：2026-12-31T00:00:00Z。'))
    expect(desktop!.calls.find((c) => c.name === 'set_public_api_token')!.args).toEqual({ token: 'tw_abc' })
    answer = { status: 'rejected' }
    button().click()
    await vi.waitFor(() => expect(q('[data-testid="token-status"]')!.textContent).toBe('授权码申请未通过。'))
  })

  it('shows a failed load with the text of the client', async () => {
    vi.stubGlobal('fetch', async () => json({ error: { code: 'INTERNAL', message: '文档生成失败', requestId: 'rid-9' } }, 500))
    desktop = installFakeDesktop({ get_public_api_token: () => '', get_public_api_tunnel_status: () => tunnel(false, null, null) })
    setActivePinia(createPinia())
    host = document.createElement('div')
    document.body.appendChild(host)
    app = createApp(HttpApiDocView).use(createPinia())
    app.mount(host)
    await vi.waitFor(() => expect(q('[data-testid="doc-error"]')).not.toBeNull(), { timeout: 8000 })
    expect(q('[data-testid="doc-error"]')!.textContent).toContain('文档读取失败')
    expect(q('[data-testid="doc-error"]')!.textContent).toContain('文档生成失败')
    await nextTick()
  })
})
