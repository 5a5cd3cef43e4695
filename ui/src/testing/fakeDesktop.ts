// A stand-in for the window framework's bridge object, installed on the page's global object the
// way the desktop injects it: commands answered by handlers, events delivered to listeners.

type Handler = (args: Record<string, unknown>) => unknown

export interface FakeDesktop {
  calls: { name: string; args: Record<string, unknown> }[]
  handle(name: string, handler: Handler): void
  emit(event: string, payload: unknown): void
  listenerCount(event: string): number
  uninstall(): void
}

// A handler that throws a string makes the command reject with that plain text, as the desktop's
// refusals do; an unhandled command is refused the same way.
export function installFakeDesktop(handlers: Record<string, Handler> = {}): FakeDesktop {
  const table = new Map(Object.entries(handlers))
  const listeners = new Map<string, Set<(payload: unknown) => void>>()
  const calls: FakeDesktop['calls'] = []
  const bridge = {
    invoke(name: string, args: Record<string, unknown>) {
      calls.push({ name, args })
      const h = table.get(name)
      if (!h) return Promise.reject(`未知命令：${name}`)
      try {
        return Promise.resolve(h(args))
      } catch (e) {
        return Promise.reject(e)
      }
    },
    listen(event: string, fn: (payload: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event)!.add(fn)
      return () => listeners.get(event)?.delete(fn)
    },
  }
  ;(globalThis as Record<string, unknown>).__TIDEWELL__ = bridge
  return {
    calls,
    handle: (name, handler) => void table.set(name, handler),
    emit: (event, payload) => listeners.get(event)?.forEach((fn) => fn(payload)),
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    uninstall: () => void delete (globalThis as Record<string, unknown>).__TIDEWELL__,
  }
}
