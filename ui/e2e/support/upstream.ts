// An OpenAI-compatible model endpoint on loopback for the desktop's connectivity probe: a chat
// completion for the key it knows, 401 for any other, and every request kept for the test to read.

import http from 'node:http'
import type { AddressInfo } from 'node:net'

export const GOOD_KEY = 'sk-loopback-good'

export interface SeenRequest {
  method: string
  url: string
  authorization: string
  body: unknown
}

export class Upstream {
  readonly seen: SeenRequest[] = []
  private server = http.createServer((req, res) => {
    let body = ''
    req.on('data', (chunk: Buffer) => (body += chunk.toString()))
    req.on('end', () => {
      let parsed: unknown = null
      try {
        parsed = JSON.parse(body)
      } catch {
        // kept as null: the test sees that the body was not JSON
      }
      this.seen.push({ method: req.method ?? '', url: req.url ?? '', authorization: req.headers.authorization ?? '', body: parsed })
      res.setHeader('Content-Type', 'application/json')
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
        res.statusCode = 404
        res.end(JSON.stringify({ error: { message: 'not found' } }))
      } else if (req.headers.authorization !== `Bearer ${GOOD_KEY}`) {
        res.statusCode = 401
        res.end(JSON.stringify({ error: { message: 'Incorrect API key provided', type: 'invalid_request_error' } }))
      } else {
        res.end(JSON.stringify({ id: 'cmpl-1', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: 'pong' }, finish_reason: 'stop' }] }))
      }
    })
  })

  async start(): Promise<void> {
    await new Promise<void>((resolve) => this.server.listen(0, '127.0.0.1', () => resolve()))
  }

  get baseUrl(): string {
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}/v1`
  }

  async stop(): Promise<void> {
    this.server.closeAllConnections()
    await new Promise<void>((resolve) => this.server.close(() => resolve()))
  }
}
