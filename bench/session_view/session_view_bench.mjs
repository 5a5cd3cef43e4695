#!/usr/bin/env node
// The session view with a thread of 5,000 messages: opened, every older page loaded by scrolling
// to the top, scrolled through from top to bottom, then left alone while its 2-second refresh
// runs. The figure is the longest main-thread task of the page (the browser's performance
// timeline, PerformanceObserver "longtask"), against the goal of 200 ms; the same steps on a
// thread of 200 messages in the same run are the reference.
//
// The application is the real `tidewell --headless` of the whole-road world (road_host, which also
// writes the threads into the Codex home and holds the product-ports lock); the pages are its
// built-in web site's, in Debian's Chromium.
//
//   node bench/session_view/session_view_bench.mjs [--messages 5000] [--reference 200]
// Settings: TIDEWELL_ROAD_HOST (default build/ui/binaries/road_host), TIDEWELL_CHROMIUM.

import { spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '../..')
const { chromium } = createRequire(path.join(repo, 'ui/package.json'))('playwright-core')
const roadHost = process.env.TIDEWELL_ROAD_HOST ?? path.join(repo, 'build/ui/binaries/road_host')
const chromiumPath = process.env.TIDEWELL_CHROMIUM ?? '/usr/bin/chromium'
const GOAL_MS = 200

function option(name, fallback) {
  const i = process.argv.indexOf(name)
  return i > 0 && process.argv[i + 1] ? Number(process.argv[i + 1]) : fallback
}
const longCount = option('--messages', 5000)
const referenceCount = option('--reference', 200)

function startHost(args) {
  const child = spawn(roadHost, args, { stdio: ['pipe', 'pipe', 'pipe'] })
  let out = ''
  let err = ''
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)))
  child.stderr.on('data', (d) => (err += d.toString()))
  const ready = new Promise((resolve, reject) => {
    child.once('error', reject)
    exited.then((code) => reject(new Error(`road_host ended with ${code} before it was ready:\n${err}`)))
    child.stdout.on('data', (d) => {
      out += d.toString()
      const line = out.split('\n').find((l) => l.startsWith('ready '))
      if (line) resolve(JSON.parse(line.slice(6)))
    })
  })
  return {
    ready,
    output: () => err,
    async close() {
      child.stdin.end()
      const timer = setTimeout(() => child.kill('SIGTERM'), 60_000)
      const code = await exited
      clearTimeout(timer)
      return code
    },
  }
}

// Long tasks since the last call, and the figure of the step.
async function takeLongTasks(page) {
  return page.evaluate(() => {
    const all = window.__longTasks.splice(0)
    return { count: all.length, longest: all.reduce((m, t) => Math.max(m, t.duration), 0) }
  })
}

async function heldMessages(page) {
  const text = (await page.getByTestId('thread-range').textContent({ timeout: 60_000 }).catch(() => '')) ?? ''
  const m = /\/\s*(\d+)\s*条/.exec(text)
  return m ? Number(m[1]) : 0
}

async function waitFor(check, limitMs, what) {
  const deadline = Date.now() + limitMs
  while (Date.now() < deadline) {
    if (await check()) return
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error(`timed out: ${what}`)
}

// One thread through the four steps; the longest task of each.
async function measureThread(page, thread) {
  const scroller = page.getByTestId('thread-viewer').locator('div.overflow-y-auto').first()
  const steps = {}
  await takeLongTasks(page)
  await page.getByTestId('thread-item').filter({ hasText: thread.id }).click()
  const first = Math.min(200, thread.messages)
  await waitFor(async () => (await heldMessages(page)) === first, 60_000, `the first window of ${thread.title}`)
  await page.waitForTimeout(500)
  steps.open = await takeLongTasks(page)

  // Older pages, 200 at a time, each asked for by scrolling to the top.
  let held = first
  while (held < thread.messages) {
    await scroller.evaluate((el) => (el.scrollTop = 0))
    const before = held
    await waitFor(async () => (held = await heldMessages(page)) > before, 60_000, `an older page of ${thread.title} (held ${before})`)
  }
  await page.waitForTimeout(500)
  steps.loadOlder = await takeLongTasks(page)

  // From the top to the bottom with the wheel, as a reader would.
  await scroller.evaluate((el) => (el.scrollTop = 0))
  await scroller.hover()
  for (let i = 0; i < 400; i++) {
    await page.mouse.wheel(0, 800)
    await page.waitForTimeout(16)
    if (await scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 2)) break
  }
  await page.waitForTimeout(500)
  steps.scroll = await takeLongTasks(page)

  // Left open while the fallback refresh and the stream keep it current.
  await page.waitForTimeout(6000)
  steps.idle = await takeLongTasks(page)
  return { held, steps }
}

const host = startHost(['--thread', `长会话=${longCount}`, '--thread', `参照会话=${referenceCount}`, '--thread', '首个会话=8'])
let browser
let code = 1
try {
  const world = await host.ready
  const byTitle = Object.fromEntries(world.threads.map((t) => [t.title, t]))
  for (const t of world.threads) {
    if (t.messages !== t.written) throw new Error(`the application reads ${t.messages} of the ${t.written} messages of ${t.title}`)
  }
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox', '--disable-gpu'] })
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' })
  await page.addInitScript(() => {
    window.__longTasks = []
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration })
    }).observe({ type: 'longtask', buffered: true })
  })
  await page.goto(`${world.siteUrl}/index.html?mode=hub`)
  await page.getByTestId('sidebar').getByRole('button', { name: '会话管理', exact: true }).click()
  await page.getByTestId('thread-item').filter({ hasText: byTitle['首个会话'].id }).waitFor({ timeout: 60_000 })
  await waitFor(async () => (await heldMessages(page)) === 8, 60_000, 'the first thread')

  const reference = await measureThread(page, byTitle['参照会话'])
  const long = await measureThread(page, byTitle['长会话'])

  const row = (name, r) => {
    const cells = ['open', 'loadOlder', 'scroll', 'idle'].map((s) => `${r.steps[s].longest.toFixed(0).padStart(6)} ms (${String(r.steps[s].count).padStart(3)})`)
    const longest = Math.max(...Object.values(r.steps).map((s) => s.longest))
    return { line: `${name.padEnd(22)}${String(r.held).padStart(6)}  ${cells.join('  ')}  ${longest.toFixed(0).padStart(6)} ms`, longest }
  }
  const ref = row(`reference thread`, reference)
  const big = row(`thread under test`, long)
  console.log(`session view, longest main-thread task per step (count of tasks over 50 ms), Chromium ${browser.version()}`)
  console.log(`${'thread'.padEnd(22)}${'held'.padStart(6)}  ${['open', 'load older', 'scroll', 'idle 6 s'].map((s) => s.padStart(14)).join('  ')}  ${'longest'.padStart(9)}`)
  console.log(ref.line)
  console.log(big.line)
  const met = big.longest <= GOAL_MS
  console.log(
    `goal: no main-thread task over ${GOAL_MS} ms with ${long.held} messages: ${met ? 'met' : 'NOT met'} ` +
      `(longest ${big.longest.toFixed(0)} ms; reference with ${reference.held} messages ${ref.longest.toFixed(0)} ms)`,
  )
  code = 0
} catch (e) {
  console.error(String(e?.stack ?? e))
  console.error(host.output())
} finally {
  if (browser) await browser.close()
  const hostCode = await host.close()
  if (hostCode !== 0) {
    console.error(`road_host ended with ${hostCode}:\n${host.output()}`)
    code = 1
  }
}
process.exit(code)
