// The desktop side of the command channel for pages under test: the window framework's own page
// script (taken from its source, so a change of the protocol shows up here) over a message
// handler that the test answers, and events handed in as the framework hands them.

import { readFileSync } from 'node:fs'
import path from 'node:path'
import type { Page } from '@playwright/test'
import { repoRoot } from './paths'

export function pageBridgeScript(): string {
  const source = readFileSync(path.join(repoRoot, 'desktop/framework/gtk/bridge.cpp'), 'utf8')
  const match = /R"js\(([\s\S]*?)\)js"/.exec(source)
  if (!match) throw new Error('page bridge script not found in bridge.cpp')
  return match[1]!
}

// A handler may answer later (a promise), as the desktop's asynchronous commands do.
export type CommandHandler = (args: Record<string, unknown>) => unknown

// A handler that throws a string refuses the call with that text, as the desktop's checks do.
export class DesktopCommands {
  readonly calls: { name: string; args: Record<string, unknown> }[] = []
  readonly config = new Map<string, unknown>()
  readonly handlers = new Map<string, CommandHandler>()

  constructor() {
    this.handlers.set('get_public_api_token', () => '')
    this.handlers.set('clear_public_api_token_if_matches', () => false)
    this.handlers.set('read_local_config_value', ({ key }) => this.config.get(key as string) ?? null)
    this.handlers.set('write_local_config_value', ({ key, value }) => {
      this.config.set(key as string, value)
      return null
    })
    this.handlers.set('start_local_config_watch', () => null)
    this.handlers.set('register_shortcuts', ({ shortcuts }) => shortcuts)
    this.handlers.set('get_runtime_diagnostics', () => ({
      shortcutRegistrationReady: true,
      shortcutRegistrationMessage: '',
      microphoneAuthorized: true,
      accessibilityTrusted: false,
      inputMonitoringTrusted: false,
    }))
  }

  async answer(message: string): Promise<{ ok: true; value: unknown } | { ok: false; error: unknown }> {
    const { name, args } = JSON.parse(message) as { id: number; name: string; args: Record<string, unknown> }
    this.calls.push({ name, args })
    const handler = this.handlers.get(name)
    if (!handler) return { ok: false, error: `未知命令：${name}` }
    try {
      return { ok: true, value: (await handler(args)) ?? null }
    } catch (e) {
      return { ok: false, error: e }
    }
  }
}

export async function openAsDesktopWindow(page: Page, commands: DesktopCommands): Promise<void> {
  await page.exposeFunction('__standInPost', (message: string) => commands.answer(message))
  await page.addInitScript(
    `window.webkit = { messageHandlers: { tidewell: { postMessage: (m) => window.__standInPost(m) } } };\n${pageBridgeScript()}`,
  )
}

export async function deliverEvent(page: Page, event: string, payload: unknown): Promise<void> {
  await page.evaluate(([e, p]) => (window as unknown as { __TIDEWELL__: { deliver(e: string, p: unknown): void } }).__TIDEWELL__.deliver(e, p), [
    event,
    payload,
  ] as const)
}
