// The desktop's model commands for real: the program model_command_host runs the shell's command
// table on the headless backend with the private models file in a folder of its own and answers
// each call as the window "hub" over loopback HTTP. The page-side bridge hands the model commands
// on to it.

import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import type { DesktopCommands } from './desktopBridge'
import { modelCommandHost } from './paths'

export const MODEL_COMMANDS = ['list_public_model_catalog', 'list_private_models', 'save_private_model', 'test_private_model', 'delete_private_model'] as const

export class ModelCommandHost {
  readonly dir = mkdtempSync(path.join(os.tmpdir(), 'tw-ui-models-'))
  private child: ChildProcess | undefined
  private exited: Promise<void> = Promise.resolve()
  private port = 0
  stderr = ''

  async start(): Promise<void> {
    const child = spawn(modelCommandHost, [this.dir], { stdio: ['pipe', 'pipe', 'pipe'] })
    this.child = child
    this.exited = new Promise((resolve) => child.once('exit', () => resolve()))
    child.stderr!.on('data', (d: Buffer) => (this.stderr += d.toString()))
    this.port = await new Promise<number>((resolve, reject) => {
      let out = ''
      child.once('error', reject)
      child.once('exit', (code) => reject(new Error(`model_command_host ended with ${code} before it was ready: ${this.stderr}`)))
      child.stdout!.on('data', (chunk: Buffer) => {
        out += chunk.toString()
        const ready = /ready (\d+)/.exec(out)
        if (ready) resolve(Number(ready[1]))
      })
    })
  }

  // The desktop's answer, or a throw of its refusal (the error value as the desktop gave it).
  async invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    const response = await fetch(`http://127.0.0.1:${this.port}/invoke`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, args }),
    })
    const answer = (await response.json()) as { ok: boolean; value?: unknown; error?: unknown }
    if (!answer.ok) throw answer.error
    return answer.value
  }

  // Every model command of the page goes to the desktop's own table.
  serve(desktop: DesktopCommands): void {
    for (const name of MODEL_COMMANDS) desktop.handlers.set(name, (args) => this.invoke(name, args))
  }

  // The private models file as the desktop wrote it.
  storedModels(): { id: string; displayName: string; isDefault: boolean; enabled: boolean }[] {
    return JSON.parse(readFileSync(path.join(this.dir, 'private-models.json'), 'utf8')) as never
  }

  async stop(): Promise<void> {
    const child = this.child
    this.child = undefined
    if (child && child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM')
      const killer = setTimeout(() => child.kill('SIGKILL'), 10_000)
      await this.exited
      clearTimeout(killer)
    } else {
      await this.exited
    }
    rmSync(this.dir, { recursive: true, force: true })
  }
}
