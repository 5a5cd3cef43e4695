/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import type { Plugin } from 'vite'

// The main chunk carries the shell, the stores and the small windows; past this size a view has
// slipped out of its lazy route, and the build fails instead of shipping it.
const MAIN_CHUNK_BUDGET_BYTES = 400 * 1024

function sizeBudget(): Plugin {
  return {
    name: 'tidewell-size-budget',
    apply: 'build',
    generateBundle(_options, bundle) {
      for (const output of Object.values(bundle)) {
        if (output.type === 'chunk' && output.isEntry && output.code.length > MAIN_CHUNK_BUDGET_BYTES) {
          this.error(`main chunk ${output.fileName} is ${output.code.length} bytes, over ${MAIN_CHUNK_BUDGET_BYTES}`)
        }
      }
    },
  }
}

// Assets are addressed from the root: the hub router changes the page's path, and a reload at
// "/voice-polish/dictionary" must still find "/assets/...".
export default defineConfig({
  plugins: [vue(), tailwindcss(), sizeBudget()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
  },
})
