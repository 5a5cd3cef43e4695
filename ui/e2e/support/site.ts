// The built pages served by the built-in web site's own server (the program web_site_host, built
// with the desktop), so that the pages meet the real site's paths, types and entry-page fallback.

import { spawn, type ChildProcess } from 'node:child_process'
import { SITE_PORT, distDir, webSiteHost } from './paths'

export interface Site {
  close(): Promise<void>
}

export async function startSite(): Promise<Site> {
  const child: ChildProcess = spawn(webSiteHost, [distDir, String(SITE_PORT)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  })
  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()))
  await new Promise<void>((resolve, reject) => {
    let out = ''
    child.once('error', reject)
    child.once('exit', (code) => reject(new Error(`web_site_host ended with ${code} before it was ready`)))
    child.stdout!.on('data', (chunk: Buffer) => {
      out += chunk.toString()
      if (out.includes('ready ')) resolve()
    })
  })
  return {
    async close() {
      child.kill('SIGTERM')
      await exited
    },
  }
}
