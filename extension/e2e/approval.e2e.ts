// The popup's token request answered by a user in the real tidewell's hub window: tidewell with
// its windows on a private X server (openbox as window manager) with a private session bus, the
// hub opened from the tray's menu over D-Bus as a panel would open it, the dialog found in the
// hub's picture, and the user's click on "确认授权" made with xdotool. The popup in Debian's
// Chromium (headless, the unpacked extension) talks to tidewell's own sidecar on the product port.
import { test, expect, chromium, type BrowserContext } from '@playwright/test'
import { execFile, spawn, type ChildProcess } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readlinkSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'

const run = promisify(execFile)
const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '../..')
const extensionDir = path.resolve(here, '../src')
const chromiumPath = process.env.TIDEWELL_CHROMIUM ?? '/usr/bin/chromium'
const tidewellBinary = process.env.TIDEWELL_BINARY ?? path.resolve(repo, 'build/embed/binaries/tidewell')
const API = 'http://127.0.0.1:18080'
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

// A helper process of the world, ended and waited for at the close.
interface Helper {
  child: ChildProcess
  exited: Promise<number | string | null>
  output: () => string
}

function start(program: string, args: string[], env: NodeJS.ProcessEnv, extraFd = false): Helper {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe', ...(extraFd ? ['pipe' as const] : [])] })
  let output = ''
  child.stdout!.on('data', (d: Buffer) => (output += d.toString()))
  child.stderr!.on('data', (d: Buffer) => (output += d.toString()))
  const exited = new Promise<number | string | null>((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)))
  return { child, exited, output: () => output }
}

async function stop(helper: Helper | undefined) {
  if (!helper) return null
  if (helper.child.exitCode === null && helper.child.signalCode === null) helper.child.kill('SIGTERM')
  return helper.exited
}

async function until<T>(what: string, limitMs: number, probe: () => Promise<T | undefined>): Promise<T> {
  const deadline = Date.now() + limitMs
  let last = ''
  for (;;) {
    const value = await probe().catch((e: unknown) => {
      last = e instanceof Error ? e.message : String(e)
      return undefined
    })
    if (value !== undefined) return value
    if (Date.now() > deadline) throw new Error(`${what}: not within ${limitMs} ms${last ? ` (last: ${last})` : ''}`)
    await sleep(200)
  }
}

// The first line a helper writes on one of its pipes.
function firstLine(stream: NodeJS.ReadableStream, what: string, limitMs = 20_000): Promise<string> {
  return new Promise((resolve, reject) => {
    let text = ''
    const timer = setTimeout(() => reject(new Error(`${what} said nothing`)), limitMs)
    stream.on('data', (d: Buffer) => {
      text += d.toString()
      const end = text.indexOf('\n')
      if (end >= 0) {
        clearTimeout(timer)
        resolve(text.slice(0, end).trim())
      }
    })
  })
}

test('the popup gets its token once the user approves in the hub window', async () => {
  test.setTimeout(240_000)
  expect(existsSync(tidewellBinary), `tidewell binary at ${tidewellBinary}`).toBe(true)
  const root = mkdtempSync(path.join(os.tmpdir(), 'tw-ext-approval-'))
  const runtime = path.join(root, 'runtime')
  for (const dir of ['home', 'data', 'config', 'cache', 'runtime', 'profile']) mkdirSync(path.join(root, dir), { recursive: true })
  chmodSync(runtime, 0o700)
  const base: NodeJS.ProcessEnv = { PATH: process.env.PATH ?? '/usr/bin:/bin', TMPDIR: root }

  let xvfb: Helper | undefined
  let bus: Helper | undefined
  let wm: Helper | undefined
  let desktop: Helper | undefined
  let browser: BrowserContext | undefined
  try {
    // The X server picks its own display number, so several build trees may run this at once.
    // -noreset: the server would otherwise start over whenever its last client leaves, and a
    // client connecting during that restart (openbox, while xprop has just gone) is refused.
    xvfb = start('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], base, true)
    const display = `:${await firstLine(xvfb.child.stdio[3] as NodeJS.ReadableStream, 'Xvfb')}`
    bus = start('/usr/bin/dbus-daemon', ['--session', '--nofork', '--print-address=1'], base)
    const busAddress = await firstLine(bus.child.stdout!, 'dbus-daemon')
    const x11 = { ...base, DISPLAY: display }
    // gdbus prints the menu's Chinese labels only under a UTF-8 locale.
    const onBus = { ...base, DBUS_SESSION_BUS_ADDRESS: busAddress, LC_ALL: 'C.UTF-8' }
    wm = start('/usr/bin/openbox', ['--sm-disable'], x11)
    await until('openbox', 20_000, async () => {
      if (wm!.child.exitCode !== null || wm!.child.signalCode !== null) throw new Error(`openbox ended:\n${wm!.output()}`)
      const { stdout } = await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: x11 })
      return stdout.includes('window id #') ? true : undefined
    })

    // tidewell with windows, through a subreaper that waits for its web engine's processes.
    desktop = start('/usr/bin/python3', [path.join(here, 'reaper.py'), tidewellBinary], {
      ...base,
      DISPLAY: display,
      DBUS_SESSION_BUS_ADDRESS: busAddress,
      HOME: path.join(root, 'home'),
      XDG_DATA_HOME: path.join(root, 'data'),
      XDG_CONFIG_HOME: path.join(root, 'config'),
      XDG_CACHE_HOME: path.join(root, 'cache'),
      XDG_RUNTIME_DIR: runtime,
      NO_AT_BRIDGE: '1',
      GSETTINGS_BACKEND: 'memory',
      UBSAN_OPTIONS: `print_stacktrace=1:halt_on_error=1:suppressions=${path.join(repo, 'desktop/framework/gtk/gtk_backend_test.ubsan.supp')}`,
      // The sanitizer build checks for leaks at the exit: the window libraries' allocations for the
      // process's lifetime are left out, the application's own are checked.
      LSAN_OPTIONS: `suppressions=${path.join(repo, 'tests/support/window_libraries.lsan.supp')}`,
    })
    const alive = () => desktop!.child.exitCode === null && desktop!.child.signalCode === null
    await until('the sidecar', 90_000, async () => {
      if (!alive()) throw new Error(`tidewell ended early:\n${desktop!.output()}`)
      return (await fetch(`${API}/health`)).ok ? true : undefined
    })

    // The tray's menu as the application exports it on the bus.
    const gdbus = async (...args: string[]) => (await run('gdbus', args, { env: onBus })).stdout
    const tray = await until('the tray on the bus', 60_000, async () => {
      if (!alive()) throw new Error(`tidewell ended early:\n${desktop!.output()}`)
      const names = [...(await gdbus('call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.ListNames')).matchAll(/'(:[0-9.]+)'/g)].map((m) => m[1])
      for (const name of names) {
        // Names come and go meanwhile (gdbus itself holds one per call).
        let pid = 0
        let exe = ''
        try {
          const pidText = await gdbus('call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name)
          pid = Number(/uint32 (\d+)/.exec(pidText)?.[1])
          exe = path.basename(readlinkSync(`/proc/${pid}/exe`))
        } catch {
          continue
        }
        if (exe !== 'tidewell') continue
        const tree = await gdbus('introspect', '--session', '--dest', name, '--object-path', '/', '--recurse', '--only-properties')
        const menu = /node (\/\S*\/Menu) /.exec(tree)?.[1]
        if (menu) return { name, pid, menu }
      }
      return undefined
    })
    const layout = await gdbus('call', '--session', '--dest', tray.name, '--object-path', tray.menu, '--method', 'com.canonical.dbusmenu.GetLayout', '0', 'int32 -1', '[]')
    const settingsId = /\((\d+), \{[^}]*'label': <'设置\.\.\.'>/.exec(layout)?.[1]
    expect(settingsId, layout).toBeDefined()

    // The user opens the hub from the tray.
    const openSettings = () =>
      gdbus('call', '--session', '--dest', tray.name, '--object-path', tray.menu, '--method', 'com.canonical.dbusmenu.Event', settingsId!, 'clicked', '<int32 0>', '0')
    await openSettings()
    const hub = await until('the hub shown', 30_000, async () => {
      const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--pid', String(tray.pid), '--name', '^Tidewell$'], { env: x11 })
      for (const id of stdout.split('\n').filter(Boolean)) {
        const geometry = (await run('xdotool', ['getwindowgeometry', id], { env: x11 })).stdout
        if (/Geometry: 1200x800/.test(geometry)) return id
      }
      return undefined
    })
    // The hub's picture is kept in the artefacts when a name is given.
    const artefacts = path.join(process.env.TIDEWELL_EXTENSION_ARTIFACTS ?? path.join(repo, 'build/ext/extension/artifacts'), 'approval')
    mkdirSync(artefacts, { recursive: true })
    const look = async (keep?: string) => {
      const args = [path.join(here, 'x11_look.py'), hub, ...(keep ? [path.join(artefacts, `${keep}.png`)] : [])]
      const [, x, y, count] = (await run('python3', args, { env: x11 })).stdout.trim().split(' ').map(Number)
      return { x, y, count }
    }
    // A centred dialog's bright primary button (every other control lies dimmed under its overlay).
    const dialogButton = async () => {
      const seen = await look()
      return seen.count > 300 ? seen : undefined
    }
    // The hub's page may still be loading when the tray's first "设置..." asks it for the settings
    // view, and it then opens on its first view, whose own primary button lies in the middle column
    // too. Once the page shows anything bright, the user chooses "设置..." again, which the page now
    // hears; on the settings view only a dialog has a bright primary button there.
    await until('the hub page', 60_000, dialogButton)
    await openSettings()
    await sleep(1_000)
    // Without Codex the hub first shows its outage dialog; the user closes it, and nothing bright
    // is left in the middle of the hub.
    await until('the Codex outage dialog', 60_000, dialogButton)
    // A key sent while the window manager is still handing the hub the focus is lost: when the
    // dialog is still up after a while the user tries again, by turns with Escape, with a click on
    // the dimmed hub beside the dialog (an empty spot below the settings), which a click reaches
    // whichever window has the keyboard, and with "设置..." once more.
    let triedAt = 0
    let tries = 0
    await until('the outage dialog closed', 40_000, async () => {
      const seen = await look()
      if (seen.count === 0) return true
      if (Date.now() - triedAt > 2_000) {
        await run('xdotool', ['windowactivate', '--sync', hub], { env: x11 })
        const turn = tries % 3
        if (turn === 0) await run('xdotool', ['key', '--clearmodifiers', 'Escape'], { env: x11 })
        else if (turn === 1) await run('xdotool', ['mousemove', '--window', hub, '700', '720', 'click', '1'], { env: x11 })
        else await openSettings()
        tries += 1
        triedAt = Date.now()
      }
      throw new Error(`still up after ${tries} tries: ${seen.count} bright pixels about ${seen.x},${seen.y}`)
    }).catch(async (e: unknown) => {
      await look('outage-stuck').catch(() => undefined)
      throw e
    })
    await look('hub-before')

    browser = await chromium.launchPersistentContext(path.join(root, 'profile'), {
      executablePath: chromiumPath,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`],
      viewport: { width: 1000, height: 700 },
    })
    const worker = browser.serviceWorkers()[0] ?? (await browser.waitForEvent('serviceworker'))
    const popup = await browser.newPage()
    await popup.goto(`chrome-extension://${new URL(worker.url()).host}/popup.html`)
    await expect(popup.locator('#statusBadge')).toHaveText('已连接')
    await popup.getByRole('button', { name: '获取授权码' }).click()
    await expect(popup.locator('#requestTokenButton')).toBeDisabled()

    // The request reaches the hub: its dialog opens, and the user clicks "确认授权".
    const confirm = await until('the approval dialog', 30_000, dialogButton)
    await look('hub-asks')
    await run('xdotool', ['mousemove', '--window', hub, String(confirm.x), String(confirm.y), 'click', '1'], { env: x11 })
    await expect(popup.locator('#statusBadge')).toHaveText('已授权', { timeout: 30_000 })
    await expect(popup.locator('#requestTokenButton')).toHaveText('授权码可用')
    const token = await popup.locator('#tokenInput').inputValue()
    expect(token).toMatch(/^quorlink_[A-Za-z0-9_-]{43}$/)
    expect(await worker.evaluate(() => chrome.storage.local.get(null))).toEqual({ quorlinkAccessToken: token, quorlinkProjectId: '' })
    // The dialog is gone, and the desktop's service knows the token from a public origin.
    await until('the dialog closed', 10_000, async () => ((await look()).count === 0 ? true : undefined))
    const verified = await fetch(`${API}/v1/access-tokens/verify`, {
      headers: { Authorization: `Bearer ${token}`, 'X-Tidewell-Client-Origin': 'chrome-extension://tidewell' },
    })
    expect(verified.status).toBe(200)
    expect(await verified.json()).toMatchObject({ ok: true })
    await popup.close()
  } finally {
    if (browser) await browser.close()
    const ended = await stop(desktop)
    await stop(wm)
    await stop(bus)
    await stop(xvfb)
    rmSync(root, { recursive: true, force: true })
    if (desktop) expect(ended, desktop.output()).toBe(0)
  }
})
