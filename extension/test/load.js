// Loads an extension script the way the browser does (a classic script whose top-level
// functions are globals) into a context of its own with the given browser facilities.
import fs from 'node:fs'
import path from 'node:path'
import vm from 'node:vm'
import { fileURLToPath } from 'node:url'

const srcDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../src')

export function loadScript(name, globals = {}) {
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
  vm.runInContext(fs.readFileSync(path.join(srcDir, name), 'utf8'), context, { filename: name })
  return context
}

export const sourcePath = (name) => path.join(srcDir, name)
