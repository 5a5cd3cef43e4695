// The desktop's private RPC server as the sidecar meets it: one length-framed JSON request and one
// reply per connection on a Unix socket. Only the Codex connection methods are answered; the
// tests set what they say.

import { mkdtempSync, rmSync } from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'

export const SECRET = Buffer.alloc(48, 7).toString('base64')

export type RpcReply = { ok: true; result: unknown } | { ok: false; error: { code: string; message: string } }
export type RpcHandler = (params: unknown) => RpcReply

export const ok = (result: unknown): RpcReply => ({ ok: true, result })
export const refuse = (code: string, message: string): RpcReply => ({ ok: false, error: { code, message } })

export class DesktopRpc {
  readonly dir = mkdtempSync(path.join(os.tmpdir(), 'tw-ui-rpc-'))
  readonly socketPath = path.join(this.dir, 'tarvik.sock')
  readonly methods = new Map<string, RpcHandler>()
  readonly seen: string[] = []
  private server = net.createServer((socket) => this.serve(socket))

  async start(): Promise<void> {
    await new Promise<void>((resolve, reject) => {
      this.server.once('error', reject)
      this.server.listen(this.socketPath, () => resolve())
    })
  }

  async stop(): Promise<void> {
    await new Promise<void>((resolve) => this.server.close(() => resolve()))
    rmSync(this.dir, { recursive: true, force: true })
  }

  private serve(socket: net.Socket) {
    let buffer = Buffer.alloc(0)
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk])
      if (buffer.length < 4) return
      const length = buffer.readUInt32BE(0)
      if (buffer.length < 4 + length) return
      const request = JSON.parse(buffer.subarray(4, 4 + length).toString('utf8')) as { secret: string; method: string; params: unknown }
      this.seen.push(request.method)
      const handler = this.methods.get(request.method)
      const reply: RpcReply =
        request.secret !== SECRET
          ? refuse('RPC_UNAUTHORIZED', '私有 RPC 密钥无效')
          : handler
            ? handler(request.params)
            : refuse('RPC_METHOD_NOT_ALLOWED', `stand-in does not serve ${request.method}`)
      const body = Buffer.from(JSON.stringify(reply), 'utf8')
      const head = Buffer.alloc(4)
      head.writeUInt32BE(body.length, 0)
      socket.end(Buffer.concat([head, body]))
    })
    socket.on('error', () => socket.destroy())
  }
}

export interface CodexStatus {
  state: 'connected' | 'disconnected' | 'restarting' | 'blocked' | 'unsupported'
  connected: boolean
  desktopRunning: boolean
  canRestart: boolean
  reasonCode: string
  message: string
  checkedAt: string
}

export const codexStatus = (over: Partial<CodexStatus>): CodexStatus => ({
  state: 'disconnected',
  connected: false,
  desktopRunning: false,
  canRestart: true,
  reasonCode: 'CODEX_NOT_RUNNING',
  message: 'Codex Desktop 未运行。',
  checkedAt: String(Date.now()),
  ...over,
})

export const CONNECTED = codexStatus({ state: 'connected', connected: true, desktopRunning: true, reasonCode: 'CONNECTED', message: '已连接 Codex Desktop。' })
