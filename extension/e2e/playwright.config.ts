import { defineConfig } from '@playwright/test'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const artifacts = process.env.TIDEWELL_EXTENSION_ARTIFACTS ?? path.resolve(here, '../../build/ext/extension/artifacts')

// One worker: the tests share the sidecar's product port. No retries: a flaky test is a fault.
// The projects run one after the other, so that one world's sidecar (a fixture kept for a whole
// worker) is gone before the next starts its own on the same port, whatever the order.
export default defineConfig({
  testDir: '.',
  projects: [
    { name: 'desktop', testMatch: 'desktop.e2e.ts' },
    { name: 'stand-in', testMatch: 'extension.e2e.ts', dependencies: ['desktop'] },
    { name: 'approval', testMatch: 'approval.e2e.ts', dependencies: ['stand-in'] },
  ],
  workers: 1,
  retries: 0,
  timeout: 60_000,
  expect: { timeout: 15_000 },
  outputDir: path.join(artifacts, 'results'),
  reporter: [['list']],
})
