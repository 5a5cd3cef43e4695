// The unpacked extension in Debian's Chromium against the real tidewell-ai-sidecar on its product
// port, with the interface suite's stand-in of the desktop's private RPC behind it.
import { test as base, expect, chromium, type BrowserContext, type Page, type Worker } from '@playwright/test'
import { mkdtempSync, rmSync } from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { DesktopRpc, ok } from '../../ui/e2e/support/desktopRpc'
import { Sidecar } from '../../ui/e2e/support/sidecar'
import { Picker } from './picker'

const here = path.dirname(fileURLToPath(import.meta.url))
const extensionDir = path.resolve(here, '../src')
const chromiumPath = process.env.TIDEWELL_CHROMIUM ?? '/usr/bin/chromium'

const project = (id: string, name: string) => ({
  id,
  name,
  workspacePath: `/home/me/${id}`,
  taskCount: 0,
  sessionCount: 0,
  createdAt: '2026-08-11 09:30:00',
  updatedAt: '2026-08-11T09:31:00Z',
})
const workspace = (projects: unknown[]) => ({ projects, tasks: [], sessions: [] })

interface World {
  rpc: DesktopRpc
  browser: BrowserContext
  worker: Worker
  extensionId: string
  siteUrl: string
}

const test = base.extend<{ popup: Page }, { world: World }>({
  world: [
    // eslint-disable-next-line no-empty-pattern
    async ({}, use) => {
      const rpc = new DesktopRpc()
      await rpc.start()
      const sidecar = new Sidecar(rpc.socketPath)
      const profile = mkdtempSync(path.join(os.tmpdir(), 'tw-ext-profile-'))
      const site = http.createServer((_req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
        res.end('<!doctype html><title>shop</title><main><h1>Shop</h1><button id="buy">Buy now</button></main>')
      })
      let browser: BrowserContext | undefined
      try {
        await sidecar.start()
        await new Promise<void>((resolve) => site.listen(0, '127.0.0.1', resolve))
        const port = (site.address() as { port: number }).port
        browser = await chromium.launchPersistentContext(profile, {
          executablePath: chromiumPath,
          headless: true,
          args: ['--no-sandbox', '--disable-gpu', `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`],
          viewport: { width: 1000, height: 700 },
        })
        const worker = browser.serviceWorkers()[0] ?? (await browser.waitForEvent('serviceworker'))
        const extensionId = new URL(worker.url()).host
        await use({ rpc, browser, worker, extensionId, siteUrl: `http://127.0.0.1:${port}/` })
      } finally {
        if (browser) await browser.close()
        await sidecar.dispose()
        await new Promise((resolve) => site.close(resolve))
        await rpc.stop()
        rmSync(profile, { recursive: true, force: true })
      }
    },
    { scope: 'worker' },
  ],
  popup: async ({ world }, use) => {
    world.rpc.methods.clear()
    await world.worker.evaluate(() => chrome.storage.local.clear())
    const page = await world.browser.newPage()
    await use(page)
    await page.close()
  },
})

const openPopup = (world: World, page: Page) => page.goto(`chrome-extension://${world.extensionId}/popup.html`)

test('the popup gets a token the desktop approves and lists the projects', async ({ world, popup }) => {
  const approvals: unknown[] = []
  world.rpc.methods.set('requestAccessTokenApproval', (params) => {
    approvals.push(params)
    return ok({ approved: true })
  })
  world.rpc.methods.set('loadWorkspaceData', () => ok(workspace([project('p1', '官网'), project('p2', '后台')])))
  await openPopup(world, popup)
  await expect(popup.locator('#healthText')).toHaveText('tidewell 已打开，可以请求授权码并创建任务。')
  await expect(popup.locator('#statusBadge')).toHaveText('已连接')
  await expect(popup.locator('#startPickerButton')).toBeDisabled()

  await popup.getByRole('button', { name: '获取授权码' }).click()
  await expect(popup.locator('#messageText')).toHaveText('项目已读取，发送标注时会在该项目中创建任务。')
  await expect(popup.locator('#statusBadge')).toHaveText('已授权')
  await expect(popup.locator('#requestTokenButton')).toHaveText('授权码可用')
  await expect(popup.locator('#requestTokenButton')).toBeDisabled()
  await expect(popup.locator('#projectSelect option')).toHaveText(['官网 · /home/me/p1', '后台 · /home/me/p2'])
  await expect(popup.locator('#startPickerButton')).toBeEnabled()
  expect(approvals).toMatchObject([{ name: 'tidewell', expiresAt: null }])

  const token = await popup.locator('#tokenInput').inputValue()
  expect(token).not.toBe('')
  expect(await world.worker.evaluate(() => chrome.storage.local.get(null))).toEqual({ quorlinkAccessToken: token, quorlinkProjectId: 'p1' })

  // The eye shows the token and says how to hide it again.
  await popup.getByRole('button', { name: '查看授权码' }).click()
  await expect(popup.locator('#tokenInput')).toHaveAttribute('type', 'text')
  await expect(popup.locator('#toggleTokenButton')).toHaveAttribute('title', '隐藏授权码')

  // Opened again, the popup verifies the stored token with the service and reads the projects.
  await popup.locator('#projectSelect').selectOption('p2')
  await popup.reload()
  await expect(popup.locator('#messageText')).toHaveText('项目已读取，发送标注时会在该项目中创建任务。')
  await expect(popup.locator('#projectSelect')).toHaveValue('p2')
  await expect(popup.locator('#statusBadge')).toHaveText('已授权')
})

test('a token the desktop user rejects is not stored', async ({ world, popup }) => {
  world.rpc.methods.set('requestAccessTokenApproval', () => ok({ approved: false }))
  await openPopup(world, popup)
  await expect(popup.locator('#statusBadge')).toHaveText('已连接')
  await popup.getByRole('button', { name: '获取授权码' }).click()
  await expect(popup.locator('#messageText')).toHaveText('授权申请未通过，请在 tidewell 中确认授权。')
  await expect(popup.locator('#requestTokenButton')).toBeEnabled()
  expect(await world.worker.evaluate(() => chrome.storage.local.get(null))).toEqual({})
})

test('a token the service does not know fails verification with the service error', async ({ world, popup }) => {
  await world.worker.evaluate(() => chrome.storage.local.set({ quorlinkAccessToken: 'quorlink_not_a_real_token', quorlinkProjectId: '' }))
  await openPopup(world, popup)
  await expect(popup.locator('#messageText')).toHaveText(/（[A-Z_]+，请求 ID：[^）]+）$/)
  await expect(popup.locator('#requestTokenButton')).toHaveText('获取授权码')
})

test('comments on a page become one task with a screenshot per comment', async ({ world, popup }) => {
  const created: Array<Record<string, unknown>> = []
  world.rpc.methods.set('requestAccessTokenApproval', () => ok({ approved: true }))
  world.rpc.methods.set('loadWorkspaceData', () => ok(workspace([project('p1', '官网')])))
  world.rpc.methods.set('createTask', (params) => {
    created.push(params as Record<string, unknown>)
    return ok({ createdTaskId: 't-77', ...workspace([project('p1', '官网')]) })
  })
  await openPopup(world, popup)
  await popup.getByRole('button', { name: '获取授权码' }).click()
  await expect(popup.locator('#startPickerButton')).toBeEnabled()

  const page = await world.browser.newPage()
  await page.goto(world.siteUrl)
  const picker = await Picker.attach(page, world.extensionId)
  await picker.start(world.worker)

  await picker.comment('#buy', '按钮颜色不对')
  await picker.comment('h1', '标题太小')
  await expect.poll(() => picker.look(`Array.from(picker.shadow.querySelectorAll('.marker')).map((m) => m.getAttribute('aria-label'))`)).toEqual([
    '编辑第 1 个 tidewell 浏览器标注',
    '编辑第 2 个 tidewell 浏览器标注',
  ])
  await picker.clickButton('发送全部')

  await expect.poll(() => picker.toasts()).toContain('任务已创建：按钮颜色不对 / 标题太小')
  await expect(page.locator('#tidewell-browser-sidebar-comments-root')).toHaveCount(0)
  await picker.detach()
  expect(created).toHaveLength(1)
  const task = created[0]
  expect(task.projectId).toBe('p1')
  expect(task.title).toBe('按钮颜色不对 / 标题太小')
  const prompt = String(task.prompt)
  expect(prompt).toContain('Target selector: button#buy\nTarget path: body > main > button\n')
  expect(prompt).toContain('Saved marker screenshot: attached as task attachment for Comment 1\n')
  expect(prompt).toContain('Saved marker screenshot: attached as task attachment for Comment 2\n')
  const attachments = task.attachments as Array<{ id: string; name: string; mimeType: string; dataUrl: string }>
  expect(attachments.map((a) => [a.id, a.name, a.mimeType])).toEqual([
    ['comment-1', 'browser-comment-1.webp', 'image/webp'],
    ['comment-2', 'browser-comment-2.webp', 'image/webp'],
  ])
  for (const a of attachments) {
    expect(a.dataUrl.startsWith('data:image/webp;base64,')).toBe(true)
    expect(a.dataUrl.length).toBeLessThanOrEqual(198000)
  }
  await page.close()
})

// The panel page with the browser's developer-tools facilities stood in (they exist only inside a
// DevTools window, which a test cannot open): a network log of two requests and the page address.
const devtoolsStandIn = () => {
  const headers = (list: Array<[string, string]>) => list.map(([name, value]) => ({ name, value }))
  const entry = (started: string, method: string, url: string, status: number, body: string, post?: string) => ({
    startedDateTime: started,
    time: 41.7,
    _resourceType: 'fetch',
    request: { method, url, headers: headers([['Authorization', 'Bearer s3cret'], ['Accept', 'application/json']]), postData: post ? { text: post } : undefined },
    response: { status, statusText: status === 500 ? 'Internal Server Error' : 'OK', headers: headers([['Content-Type', 'application/json']]), content: { mimeType: 'application/json' } },
    getContent: (done: (content: string, encoding: string) => void) => setTimeout(() => done(body, ''), 10),
  })
  const log = [
    entry('t1', 'GET', 'https://shop.example/api/items', 200, '[]'),
    entry('t2', 'POST', 'https://shop.example/api/cart?id=3', 500, '{"error":"boom"}', '{"qty":1}'),
    entry('t2', 'POST', 'https://shop.example/api/cart?id=3', 500, '{"error":"boom"}', '{"qty":1}'),
  ]
  ;(chrome as unknown as { devtools: unknown }).devtools = {
    network: { getHAR: (done: (log: unknown) => void) => done({ entries: log }), onRequestFinished: { addListener: () => {} } },
    inspectedWindow: { eval: (_expression: string, done: (result: string) => void) => done('https://shop.example/cart') },
  }
}

test('the network panel turns a captured request into a fix task', async ({ world, popup }) => {
  const created: Array<Record<string, unknown>> = []
  world.rpc.methods.set('requestAccessTokenApproval', () => ok({ approved: true }))
  world.rpc.methods.set('loadWorkspaceData', () => ok(workspace([project('p1', '官网')])))
  world.rpc.methods.set('createTask', (params) => {
    created.push(params as Record<string, unknown>)
    return ok({ createdTaskId: 't-88', ...workspace([project('p1', '官网')]) })
  })
  await openPopup(world, popup)
  await popup.getByRole('button', { name: '获取授权码' }).click()
  await expect(popup.locator('#startPickerButton')).toBeEnabled()

  const panel = await world.browser.newPage()
  await panel.addInitScript(devtoolsStandIn)
  await panel.goto(`chrome-extension://${world.extensionId}/networkPanel.html`)
  await expect(panel.locator('#requestCount')).toHaveText('2 个请求')
  await expect(panel.locator('#footerMessage')).toHaveText('项目已读取，选择请求后可以复制 cURL 或创建 fix 任务。')
  await expect(panel.locator('#projectSelect')).toHaveValue('p1')
  await panel.locator('#filterInput').fill(' 500 ')
  await expect(panel.locator('#requestRows tr')).toHaveCount(1)

  await panel.getByRole('button', { name: 'Fix' }).click()
  await expect(panel.locator('#fixDialogSubtitle')).toHaveText('POST /api/cart?id=3')
  await expect(panel.locator('#fixText')).toHaveValue(/^这是 shop\.example 域名网页中请求的 HTTP 请求。\n\n页面地址：https:\/\/shop\.example\/cart\n/)
  const text = await panel.locator('#fixText').inputValue()
  expect(text).toContain("  -H 'Authorization: [已脱敏]' \\\n  -H 'Accept: application/json' \\\n  --data-raw '{\"qty\":1}'")
  expect(text).not.toContain('s3cret')
  await expect(panel.locator('#detail')).toContainText('{"error":"boom"}')

  await panel.locator('#fixDialogConfirm').click()
  await expect(panel.locator('#footerMessage')).toHaveText('任务已创建：fix：排查 POST /api/cart?id=3')
  await expect(panel.locator('#fixDialog')).toBeHidden()
  expect(created).toHaveLength(1)
  expect(created[0]).toMatchObject({ projectId: 'p1', title: 'fix：排查 POST /api/cart?id=3', prompt: text.trim() })
  expect(created[0].attachments ?? []).toEqual([])
  await panel.close()
})
