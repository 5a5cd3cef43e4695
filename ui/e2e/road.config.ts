import { defineConfig } from '@playwright/test'
import path from 'node:path'
import { artifactsDir, chromiumPath } from './support/paths'

// The whole-road run: one test against the real application, which road_host starts (and whose
// product-ports lock it holds). Its turns take seconds and the binaries carry sanitizers, hence
// the longer limits. No retries.
export default defineConfig({
  testDir: '.',
  testMatch: 'road.test.ts',
  workers: 1,
  retries: 0,
  timeout: 420_000,
  expect: { timeout: 30_000 },
  outputDir: path.join(artifactsDir, 'road-results'),
  reporter: [['list']],
  use: {
    browserName: 'chromium',
    headless: true,
    launchOptions: { executablePath: chromiumPath, args: ['--no-sandbox', '--disable-gpu'] },
    viewport: { width: 1440, height: 900 },
    locale: 'zh-CN',
  },
})
