// The whole-road world of tests/main_road (the real `tidewell --headless` on the product ports, its
// sidecar, the Codex page double behind the DevTools proxy and the pinned app-server), held by the
// program road_host for as long as its standard input stays open. The host takes the
// product-ports lock itself, so nothing here may hold it as well.

import { spawn, type ChildProcess } from 'node:child_process'
import path from 'node:path'
import { repoRoot } from './support/paths'

export const roadHostBinary = process.env.TIDEWELL_ROAD_HOST ?? path.join(repoRoot, 'build/ui/binaries/road_host')

export interface RoadThread {
  id: string
  title: string
  written: number
  // What the application reads back from the session file (-1 when it could not say).
  messages: number
}

export interface RoadWorld {
  siteUrl: string
  apiUrl: string
  devToken: string
  workspace: string
  dataDir: string
  zips: string[]
  threads: RoadThread[]
}

export interface RoadHost {
  world: RoadWorld
  output(): string
  // The service's answer to one call with the development token, as a user's script would make it.
  api(route: string, body?: unknown): Promise<{ status: number; body: Record<string, unknown> }>
  close(): Promise<number | null>
}

export async function startRoadHost(args: string[], readyWithin = 240_000): Promise<RoadHost> {
  const child: ChildProcess = spawn(roadHostBinary, args, { stdio: ['pipe', 'pipe', 'pipe'] })
  let out = ''
  let err = ''
  const exited = new Promise<number | null>((resolve) => child.once('exit', (code) => resolve(code)))
  child.stderr!.on('data', (d: Buffer) => (err += d.toString()))
  const world = await new Promise<RoadWorld>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`road_host was not ready in ${readyWithin} ms:\n${err}`)), readyWithin)
    child.once('error', (e) => (clearTimeout(timer), reject(e)))
    void exited.then((code) => (clearTimeout(timer), reject(new Error(`road_host ended with ${code} before it was ready:\n${err}`))))
    child.stdout!.on('data', (chunk: Buffer) => {
      out += chunk.toString()
      const line = out.split('\n').find((l) => l.startsWith('ready '))
      if (line) {
        clearTimeout(timer)
        resolve(JSON.parse(line.slice('ready '.length)) as RoadWorld)
      }
    })
  }).catch(async (e: unknown) => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
    await exited
    throw e
  })
  return {
    world,
    output: () => err,
    async api(route, body) {
      const r = await fetch(`${world.apiUrl}${route}`, {
        method: body === undefined ? 'GET' : 'POST',
        headers: { Authorization: `Bearer ${world.devToken}`, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      })
      const text = await r.text()
      return { status: r.status, body: text ? (JSON.parse(text) as Record<string, unknown>) : {} }
    },
    async close() {
      child.stdin!.end()
      const timer = setTimeout(() => child.kill('SIGTERM'), 60_000)
      const code = await exited
      clearTimeout(timer)
      return code
    },
  }
}
