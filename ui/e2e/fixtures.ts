import { test as base, expect, type Page } from '@playwright/test'
import { DesktopCommands, openAsDesktopWindow } from './support/desktopBridge'
import { CONNECTED, DesktopRpc, ok } from './support/desktopRpc'
import { Sidecar } from './support/sidecar'
import { siteUrl } from './support/paths'
import { startSite, type Site } from './support/site'

export interface World {
  rpc: DesktopRpc
  sidecar: Sidecar
}

interface TestFixtures {
  desktop: DesktopCommands
  // Opens the page as a window of the desktop (with the command channel) or as a browser page.
  open: (query: string, mode?: 'desktop' | 'browser') => Promise<Page>
}

export const test = base.extend<TestFixtures, { world: World }>({
  world: [
    // eslint-disable-next-line no-empty-pattern
    async ({}, use) => {
      const rpc = new DesktopRpc()
      await rpc.start()
      const sidecar = new Sidecar(rpc.socketPath)
      let site: Site | undefined
      try {
        await sidecar.start()
        site = await startSite()
        await use({ rpc, sidecar })
      } finally {
        await sidecar.dispose()
        if (site) await site.close()
        await rpc.stop()
      }
    },
    { scope: 'worker' },
  ],
  desktop: async ({ world }, use) => {
    world.rpc.methods.clear()
    world.rpc.methods.set('getCodexConnection', () => ok(CONNECTED))
    await use(new DesktopCommands())
    // A test that stopped the service leaves it running for the next one.
    if (!(await healthy())) await world.sidecar.start()
  },
  open: async ({ page, desktop }, use) => {
    await use(async (query, mode = 'desktop') => {
      if (mode === 'desktop') await openAsDesktopWindow(page, desktop)
      await page.goto(siteUrl(query))
      return page
    })
  },
})

async function healthy(): Promise<boolean> {
  try {
    return (await fetch('http://127.0.0.1:18080/health')).ok
  } catch {
    return false
  }
}

export { expect }
