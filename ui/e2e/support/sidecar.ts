// The real tidewell-ai-sidecar on its product port, fed its bootstrap frame on standard input the
// way the desktop starts it; stopped with TERM and always waited for.

import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { SECRET } from './desktopRpc'
import { SIDECAR_PORT, sidecarBinary } from './paths'

export class Sidecar {
  private child: ChildProcess | undefined
  private exited: Promise<void> = Promise.resolve()
  readonly dir = mkdtempSync(path.join(os.tmpdir(), 'tw-ui-sidecar-'))
  stderr = ''

  constructor(private readonly socketPath: string) {}

  async start(): Promise<void> {
    // Another program on the port would answer the health checks in our child's place.
    await waitForFreePort(SIDECAR_PORT, 60_000)
    const child = spawn(sidecarBinary, [], {
      cwd: this.dir,
      stdio: ['pipe', 'ignore', 'pipe'],
      env: {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        HOME: this.dir,
        TARVIK_SIDECAR_HOST: '127.0.0.1',
        TARVIK_SIDECAR_PORT: String(SIDECAR_PORT),
        TARVIK_ACCESS_TOKEN_DATABASE_FILE: path.join(this.dir, 'data/access-tokens.sqlite3'),
        TARVIK_QUOTA_DATABASE_FILE: path.join(this.dir, 'data/quota.sqlite3'),
        TARVIK_LOG_FILE: path.join(this.dir, 'logs/tarvik-sidecar.log'),
      },
    })
    this.child = child
    this.exited = new Promise((resolve) => child.once('exit', () => resolve()))
    child.stderr!.on('data', (d: Buffer) => (this.stderr += d.toString()))
    child.stdin!.end(JSON.stringify({ modelCatalog: [], privateRpc: { socketPath: this.socketPath, secret: SECRET } }) + '\n')
    const deadline = Date.now() + 20_000
    while (Date.now() < deadline) {
      if (child.exitCode !== null) throw new Error(`sidecar exited: ${this.stderr}`)
      try {
        const r = await fetch(`http://127.0.0.1:${SIDECAR_PORT}/health`)
        if (r.ok && child.exitCode === null) return
      } catch {
        // not listening yet
      }
      await new Promise((r) => setTimeout(r, 100))
    }
    throw new Error(`sidecar not healthy: ${this.stderr}`)
  }

  async stop(): Promise<void> {
    const child = this.child
    this.child = undefined
    if (!child || child.exitCode !== null || child.signalCode !== null) {
      await this.exited
      return
    }
    child.kill('SIGTERM')
    const killer = setTimeout(() => child.kill('SIGKILL'), 10_000)
    await this.exited
    clearTimeout(killer)
  }

  async dispose(): Promise<void> {
    await this.stop()
    rmSync(this.dir, { recursive: true, force: true })
  }
}

function portIsFree(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const probe = net.createServer()
    probe.once('error', () => resolve(false))
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)))
  })
}

async function waitForFreePort(port: number, limitMs: number): Promise<void> {
  const deadline = Date.now() + limitMs
  while (!(await portIsFree(port))) {
    if (Date.now() > deadline) throw new Error(`port ${port} is held by a program that does not take the product-ports lock`)
    await new Promise((r) => setTimeout(r, 250))
  }
}
