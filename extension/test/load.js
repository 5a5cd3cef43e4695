// Loads extension scripts the way the browser does (classic scripts whose top-level functions
// are globals, in the order a page lists them) into a context of their own with the given
// browser facilities.
import fs from 'node:fs'
import path from 'node:path'
import vm from 'node:vm'
import { fileURLToPath } from 'node:url'

const srcDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../src')

export function loadScript(names, globals = {}) {
  const context = vm.createContext({
    console,
    URL,
    AbortController,
    TextEncoder,
    Buffer,
    btoa,
    crypto: globalThis.crypto,
    setTimeout,
    clearTimeout,
    ...globals,
  })
  for (const name of [names].flat()) vm.runInContext(fs.readFileSync(path.join(srcDir, name), 'utf8'), context, { filename: name })
  return context
}

export const sourcePath = (name) => path.join(srcDir, name)
