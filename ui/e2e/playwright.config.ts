import { defineConfig } from '@playwright/test'
import path from 'node:path'
import { artifactsDir, chromiumPath } from './support/paths'

// One worker: the tests share the product ports. No retries: a flaky test is a fault to fix.
export default defineConfig({
  testDir: '.',
  testMatch: '*.e2e.ts',
  workers: 1,
  retries: 0,
  timeout: 60_000,
  expect: { timeout: 10_000 },
  outputDir: path.join(artifactsDir, 'results'),
  reporter: [['list']],
  use: {
    browserName: 'chromium',
    headless: true,
    launchOptions: { executablePath: chromiumPath, args: ['--no-sandbox', '--disable-gpu'] },
    viewport: { width: 1200, height: 800 },
    locale: 'zh-CN',
  },
})
