// The unpacked extension in Debian's Chromium against the real `tidewell --headless` (its own
// sidecar child and task database, in a fresh data folder), on all of the product's ports. One
// desktop and one browser serve every test of this file; each test reads its task back from the
// desktop's task database through the service.
import { test as base, expect, chromium, type BrowserContext, type Page, type Worker } from '@playwright/test'
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const extensionDir = path.resolve(here, '../src')
const chromiumPath = process.env.TIDEWELL_CHROMIUM ?? '/usr/bin/chromium'
const tidewellBinary = process.env.TIDEWELL_BINARY ?? path.resolve(here, '../../build/embed/binaries/tidewell')
const API = 'http://127.0.0.1:18080'
// The built-in site's origin: the desktop's own settings page creates tokens from it without one.
const SITE_ORIGIN = 'http://127.0.0.1:1421'

const SHOP_PAGE =
  '<!doctype html><title>shop</title><main><h1>Shop</h1><p id="price">9.90</p><button id="buy">Buy now</button></main>'
// A page of per-pixel noise over the whole viewport: no screenshot of it compresses below the
// extension's size limit, at any of its qualities and sizes.
const NOISE_PAGE = `<!doctype html><title>noise</title>
<style>body { margin: 0 } canvas { position: fixed; inset: 0; width: 100vw; height: 100vh } h1 { position: fixed; left: 40px; top: 40px; margin: 0; background: #fff }</style>
<canvas id="noise"></canvas><h1>Noise</h1>
<script>
  const canvas = document.getElementById('noise')
  canvas.width = innerWidth * devicePixelRatio
  canvas.height = innerHeight * devicePixelRatio
  const context = canvas.getContext('2d')
  const image = context.createImageData(canvas.width, canvas.height)
  const bytes = new Uint8Array(image.data.length)
  for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536))
  for (let i = 0; i < bytes.length; i += 4) image.data.set([bytes[i], bytes[i + 1], bytes[i + 2], 255], i)
  context.putImageData(image, 0, 0)
  document.body.dataset.drawn = 'true'
</script>`

interface Reply {
  status: number
  body: Record<string, unknown>
}

function post(route: string, headers: Record<string, string>, payload: unknown): Promise<Reply> {
  const data = Buffer.from(JSON.stringify(payload))
  return new Promise((resolve, reject) => {
    const req = http.request(
      `${API}${route}`,
      { method: 'POST', headers: { 'Content-Type': 'application/json', 'Content-Length': String(data.length), ...headers } },
      (res) => {
        let text = ''
        res.setEncoding('utf8')
        res.on('data', (chunk: string) => (text += chunk))
        res.on('end', () => resolve({ status: res.statusCode ?? 0, body: text ? JSON.parse(text) : {} }))
      },
    )
    req.on('error', reject)
    req.end(data)
  })
}

interface Task {
  projectId: string
  title: string
  prompt: string
  attachments: Array<{ id: string; name: string; mimeType: string; dataUrl: string }>
}

interface Desktop {
  root: string
  token: string
  browser: BrowserContext
  worker: Worker
  extensionId: string
  siteUrl: string
  // A new project with a workspace folder of its own; its id.
  newProject(name: string): Promise<string>
  tasksOf(projectId: string): Promise<Task[]>
}

const test = base.extend<object, { desktop: Desktop }>({
  desktop: [
    // eslint-disable-next-line no-empty-pattern
    async ({}, use) => {
      expect(existsSync(tidewellBinary), `tidewell binary at ${tidewellBinary}`).toBe(true)
      const root = mkdtempSync(path.join(os.tmpdir(), 'tw-ext-desktop-'))
      const home = path.join(root, 'home')
      for (const dir of [home, path.join(root, 'data'), path.join(root, 'config')]) mkdirSync(dir, { recursive: true })
      const env: NodeJS.ProcessEnv = {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        HOME: home,
        XDG_DATA_HOME: path.join(root, 'data'),
        XDG_CONFIG_HOME: path.join(root, 'config'),
        TMPDIR: root,
      }
      let output = ''
      const child = spawn(tidewellBinary, ['--headless'], { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] })
      const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()))
      child.stdout!.on('data', (d: Buffer) => (output += d.toString()))
      child.stderr!.on('data', (d: Buffer) => (output += d.toString()))
      const site = http.createServer((req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
        res.end(req.url === '/noise' ? NOISE_PAGE : SHOP_PAGE)
      })
      const profile = path.join(root, 'profile')
      let browser: BrowserContext | undefined
      try {
        const deadline = Date.now() + 30_000
        for (;;) {
          if (child.exitCode !== null || child.signalCode !== null) throw new Error(`tidewell ended early:\n${output}`)
          if (Date.now() > deadline) throw new Error(`tidewell's sidecar never became healthy:\n${output}`)
          const healthy = await fetch(`${API}/health`).then((r) => r.ok, () => false)
          if (healthy) break
          await new Promise((resolve) => setTimeout(resolve, 100))
        }

        // No window can take an approval without a display, so the token comes the way the
        // desktop's settings page creates one: from the built-in site's origin.
        const created = await post('/v1/access-tokens', { Origin: SITE_ORIGIN }, { name: 'tidewell' })
        expect(created.status, JSON.stringify(created.body)).toBe(200)
        const token = String(created.body.token)
        expect(token.startsWith('quorlink_')).toBe(true)
        const auth = { Authorization: `Bearer ${token}`, Origin: 'http://127.0.0.1' }

        await new Promise<void>((resolve) => site.listen(0, '127.0.0.1', resolve))
        const siteUrl = `http://127.0.0.1:${(site.address() as { port: number }).port}/`
        browser = await chromium.launchPersistentContext(profile, {
          executablePath: chromiumPath,
          headless: true,
          args: ['--no-sandbox', '--disable-gpu', `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`],
          viewport: { width: 1000, height: 700 },
        })
        const worker = browser.serviceWorkers()[0] ?? (await browser.waitForEvent('serviceworker'))
        const extensionId = new URL(worker.url()).host
        await use({
          root,
          token,
          browser,
          worker,
          extensionId,
          siteUrl,
          async newProject(name) {
            const workspace = path.join(root, `workspace-${name}`)
            mkdirSync(workspace, { recursive: true })
            const r = await post('/v1/projects', auth, { name, workspacePath: workspace })
            expect(r.status, JSON.stringify(r.body)).toBe(200)
            const project = (r.body.projects as Array<{ id: string; name: string }>).find((p) => p.name === name)
            expect(project, JSON.stringify(r.body)).toBeDefined()
            return project!.id
          },
          async tasksOf(projectId) {
            const r = await post('/v1/task-workspace/query', auth, { projectId })
            expect(r.status, JSON.stringify(r.body)).toBe(200)
            return r.body.tasks as Task[]
          },
        })
      } finally {
        if (browser) await browser.close()
        await new Promise((resolve) => site.close(resolve))
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
        await exited
        rmSync(root, { recursive: true, force: true })
      }
      expect(child.signalCode === null ? child.exitCode : child.signalCode, output).toBe(0)
    },
    { scope: 'worker' },
  ],
})

// Starts the picker in the page's tab the way the popup's start button does for the active tab,
// pins one comment per element and sends them all.
async function commentAndSend(desktop: Desktop, page: Page, comments: Array<[string, string]>) {
  await page.bringToFront()
  await desktop.worker.evaluate(async (url) => {
    const [tab] = await chrome.tabs.query({ url })
    await (globalThis as unknown as { ensurePickerInjected: (id: number) => Promise<void> }).ensurePickerInjected(tab.id!)
    await chrome.tabs.sendMessage(tab.id!, { type: 'TIDEWELL_START_PICKER' })
  }, page.url())
  await expect(page.locator('.bar')).toContainText('0 个点')
  for (const [selector, text] of comments) {
    await page.locator(selector).click()
    await page.getByPlaceholder('描述这个点').fill(text)
    await page.getByRole('button', { name: '保存' }).click()
  }
  await expect(page.getByRole('button', { name: `编辑第 ${comments.length} 个 tidewell 浏览器标注` })).toBeVisible()
  await page.getByRole('button', { name: '发送全部' }).click()
}

const useProject = (desktop: Desktop, projectId: string) =>
  desktop.worker.evaluate(([t, p]) => chrome.storage.local.set({ quorlinkAccessToken: t, quorlinkProjectId: p }), [desktop.token, projectId])

test('comments on a page arrive as one task in the desktop task database', async ({ desktop }) => {
  const projectId = await desktop.newProject('官网')
  const workspace = path.join(desktop.root, 'workspace-官网')
  await useProject(desktop, '')

  // The popup verifies the token with the desktop's service and reads its one project.
  const popup = await desktop.browser.newPage()
  await popup.goto(`chrome-extension://${desktop.extensionId}/popup.html`)
  await expect(popup.locator('#statusBadge')).toHaveText('已授权')
  await expect(popup.locator('#projectSelect option')).toHaveText([`官网 · ${workspace}`])
  await expect(popup.locator('#startPickerButton')).toBeEnabled()
  await popup.close()

  const page = await desktop.browser.newPage()
  await page.goto(desktop.siteUrl)
  const comments: Array<[string, string]> = [
    ['#buy', '按钮颜色不对'],
    ['h1', '标题太小'],
    ['#price', '价格要带单位'],
  ]
  await commentAndSend(desktop, page, comments)
  await expect(page.locator('.toast')).toHaveText('任务已创建：按钮颜色不对 / 标题太小 / 价格要带单位')

  const tasks = await desktop.tasksOf(projectId)
  expect(tasks).toHaveLength(1)
  expect(tasks[0]).toMatchObject({ projectId, title: '按钮颜色不对 / 标题太小 / 价格要带单位' })
  const prompt = String(tasks[0].prompt)
  for (const [, text] of comments) expect(prompt).toContain(text)
  expect(prompt).toContain('Target selector: button#buy\n')
  for (const n of [1, 2, 3]) expect(prompt).toContain(`Saved marker screenshot: attached as task attachment for Comment ${n}\n`)
  const attachments = tasks[0].attachments
  expect(attachments.map((a) => [a.id, a.name, a.mimeType])).toEqual([1, 2, 3].map((n) => [`comment-${n}`, `browser-comment-${n}.webp`, 'image/webp']))
  for (const a of attachments) expect(a.dataUrl.startsWith('data:image/webp;base64,')).toBe(true)
  await page.close()
})

test('a service that refuses the screenshots still gets the task, without attachments', async ({ desktop }) => {
  const projectId = await desktop.newProject('后台')
  await useProject(desktop, projectId)
  // What a release of the service without task attachments answers: the real sidecar's own 422
  // for a key its task record does not declare. Every other request reaches it unchanged.
  const seen: Array<{ attachments: number; status: number }> = []
  const refuseAttachments = async (route: import('@playwright/test').Route) => {
    const body = route.request().postDataJSON() as Record<string, unknown>
    if (!Array.isArray(body.attachments)) {
      const response = await route.fetch()
      seen.push({ attachments: 0, status: response.status() })
      return route.fulfill({ response })
    }
    const { attachments, ...rest } = body
    const response = await route.fetch({ postData: JSON.stringify({ ...rest, screenshots: attachments }) })
    seen.push({ attachments: (attachments as unknown[]).length, status: response.status() })
    return route.fulfill({ response })
  }
  await desktop.browser.route(`${API}/v1/tasks`, refuseAttachments)
  const page = await desktop.browser.newPage()
  try {
    await page.goto(desktop.siteUrl)
    await commentAndSend(desktop, page, [
      ['#buy', '按钮太挤'],
      ['#price', '价格看不清'],
    ])
    await expect(page.locator('.toast')).toHaveText('任务已创建：按钮太挤 / 价格看不清')
  } finally {
    await desktop.browser.unroute(`${API}/v1/tasks`, refuseAttachments)
    await page.close()
  }
  // Offered once with both screenshots and refused, then sent again without them and taken.
  expect(seen).toEqual([
    { attachments: 2, status: 422 },
    { attachments: 0, status: 200 },
  ])
  const tasks = await desktop.tasksOf(projectId)
  expect(tasks).toHaveLength(1)
  expect(tasks[0]).toMatchObject({ projectId, title: '按钮太挤 / 价格看不清', attachments: [] })
  const lines = tasks[0].prompt.split('\n').filter((line) => line.startsWith('Saved marker screenshot:'))
  expect(lines).toEqual(Array(2).fill('Saved marker screenshot: not attached because current tidewell does not accept task attachments'))
})

test('a page whose screenshots cannot be made small enough still gets its task', async ({ desktop }) => {
  const projectId = await desktop.newProject('噪点')
  await useProject(desktop, projectId)
  const page = await desktop.browser.newPage()
  // The largest viewport the extension keeps unscaled: even its last, smallest try stays too big.
  await page.setViewportSize({ width: 1600, height: 1200 })
  await page.goto(`${desktop.siteUrl}noise`)
  await expect(page.locator('body')).toHaveAttribute('data-drawn', 'true')
  await commentAndSend(desktop, page, [
    ['#noise', '画面全是噪点'],
    ['h1', '标题压在噪点上'],
  ])
  await expect(page.locator('.toast')).toHaveText('任务已创建：画面全是噪点 / 标题压在噪点上', { timeout: 30_000 })
  await page.close()
  const tasks = await desktop.tasksOf(projectId)
  expect(tasks).toHaveLength(1)
  expect(tasks[0]).toMatchObject({ projectId, title: '画面全是噪点 / 标题压在噪点上', attachments: [] })
  const lines = tasks[0].prompt.split('\n').filter((line) => line.startsWith('Saved marker screenshot:'))
  expect(lines).toEqual(Array(2).fill('Saved marker screenshot: capture failed or image too large by this extension'))
})
