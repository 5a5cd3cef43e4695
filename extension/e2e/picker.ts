// The user's hand on the picker in a real page. The picker's overlay is a closed shadow root and
// acts only on trusted input, so a test neither finds its parts with locators nor dispatches
// events at them: it reads where they are through the content script's own world (over the
// page's DevTools session, as nothing in the page can) and then clicks and types as a user does,
// with the browser's own mouse and keyboard. The comment editor is the extension's page in a
// frame, used through that frame.
import { expect, type CDPSession, type Frame, type Page } from '@playwright/test'

interface Context {
  id: number
  origin: string
  auxData?: { frameId?: string; type?: string }
}

export class Picker {
  private contexts: Context[] = []

  private constructor(
    readonly page: Page,
    private readonly extensionId: string,
    private readonly session: CDPSession,
    private readonly mainFrameId: string,
  ) {}

  static async attach(page: Page, extensionId: string): Promise<Picker> {
    const session = await page.context().newCDPSession(page)
    const { frameTree } = (await session.send('Page.getFrameTree')) as { frameTree: { frame: { id: string } } }
    const picker = new Picker(page, extensionId, session, frameTree.frame.id)
    session.on('Runtime.executionContextCreated', (event: { context: Context }) => picker.contexts.push(event.context))
    session.on('Runtime.executionContextDestroyed', (event: { executionContextId: number }) => {
      picker.contexts = picker.contexts.filter((context) => context.id !== event.executionContextId)
    })
    session.on('Runtime.executionContextsCleared', () => (picker.contexts = []))
    await session.send('Runtime.enable')
    return picker
  }

  async detach() {
    await this.session.detach()
  }

  // The content script's world in the page's top frame (the extension's origin, not the default world).
  private contentScriptWorld(): Context | undefined {
    return this.contexts.findLast(
      (context) =>
        context.origin === `chrome-extension://${this.extensionId}` &&
        context.auxData?.type === 'isolated' &&
        context.auxData?.frameId === this.mainFrameId,
    )
  }

  // Runs an expression in the content script's world, where `picker` is the picker's state.
  async look<T>(expression: string): Promise<T> {
    const world = await expect.poll(() => this.contentScriptWorld()?.id ?? 0, { message: 'the content script world' }).not.toBe(0).then(() => this.contentScriptWorld()!)
    const reply = (await this.session.send('Runtime.evaluate', {
      contextId: world.id,
      expression: `(async () => { const picker = globalThis.__tidewellPicker.state; return (${expression}) })()`,
      awaitPromise: true,
      returnByValue: true,
    })) as { result: { value: T }; exceptionDetails?: { text: string; exception?: { description?: string } } }
    if (reply.exceptionDetails) throw new Error(reply.exceptionDetails.exception?.description ?? reply.exceptionDetails.text)
    return reply.result.value
  }

  // What a content script may ask the background: its reply, or "no reply" when there is none.
  async askBackground(message: unknown): Promise<unknown> {
    return this.look(`chrome.runtime.sendMessage(${JSON.stringify(message)}).then((reply) => reply === undefined ? 'no reply' : reply, (error) => 'no reply: ' + error.message)`)
  }

  count() {
    return this.look<string>(`picker.count ? picker.count.textContent : ''`)
  }

  // Every toast shown since the picker started, in order: a toast lasts moments only (the picker
  // ends 900 ms after a created task), so they are recorded as they appear rather than looked at.
  async start(worker: import('@playwright/test').Worker) {
    await startPicker(worker, this.page)
    await expect.poll(() => this.count()).toBe('0 个点')
    await this.look(`(() => {
      const seen = (globalThis.__testToasts = [])
      if (picker.toast) seen.push(picker.toast.textContent)
      new MutationObserver((changes) => {
        for (const change of changes)
          for (const node of change.addedNodes) if (node.classList && node.classList.contains('toast')) seen.push(node.textContent)
      }).observe(picker.shadow, { childList: true })
      return true
    })()`)
  }

  toasts() {
    return this.look<string[]>(`globalThis.__testToasts || []`)
  }

  comments() {
    return this.look<string[]>(`picker.annotations.map((annotation) => annotation.comment)`)
  }

  editorOpen() {
    return this.look<boolean>(`picker.editor !== null`)
  }

  // The centre of a part of the overlay, chosen by an expression over its shadow root `root`.
  private async centreOf(part: string, what: string) {
    const point = await this.look<{ x: number; y: number } | null>(`(() => {
      const root = picker.shadow
      const node = root ? (${part}) : null
      if (!node) return null
      const box = node.getBoundingClientRect()
      return { x: box.left + box.width / 2, y: box.top + box.height / 2 }
    })()`)
    if (!point) throw new Error(`no ${what} in the picker's overlay`)
    return point
  }

  async clickButton(text: string) {
    const { x, y } = await this.centreOf(`Array.from(root.querySelectorAll('.bar button')).find((b) => b.textContent === ${JSON.stringify(text)})`, `button "${text}"`)
    await this.page.mouse.click(x, y)
  }

  async clickMarker(label: string) {
    const { x, y } = await this.centreOf(`Array.from(root.querySelectorAll('.marker')).find((m) => m.getAttribute('aria-label') === ${JSON.stringify(label)})`, `marker "${label}"`)
    await this.page.mouse.click(x, y)
  }

  // The open editor's frame, once it holds the comment and the focus.
  async editor(): Promise<Frame> {
    await expect.poll(() => this.look<string>('picker.editorSession'), { message: 'an open editor' }).not.toBe('')
    const session = await this.look<string>('picker.editorSession')
    const isEditor = (frame: Frame) => frame.url() === `chrome-extension://${this.extensionId}/commentEditor.html#${session}` && !frame.isDetached()
    await expect.poll(() => this.page.frames().filter(isEditor).length, { message: 'the editor frame' }).toBe(1)
    const frame = this.page.frames().find(isEditor)!
    await expect.poll(() => frame.evaluate(() => document.hasFocus() && document.activeElement?.id === 'commentInput'), { message: 'the editor holds the focus' }).toBe(true)
    return frame
  }

  // Clicks an element of the page, writes the comment into the editor that opens and saves it.
  async comment(selector: string, text: string) {
    await this.page.locator(selector).click()
    const editor = await this.editor()
    await this.page.keyboard.type(text)
    await editor.getByRole('button', { name: '保存' }).click()
    await expect.poll(() => this.editorOpen()).toBe(false)
  }
}

// Starts the picker in the page's tab the way the popup's start button does for the active tab.
export async function startPicker(worker: import('@playwright/test').Worker, page: Page) {
  await page.bringToFront()
  await worker.evaluate(async (url) => {
    const [tab] = await chrome.tabs.query({ url })
    await (globalThis as unknown as { ensurePickerInjected: (id: number) => Promise<void> }).ensurePickerInjected(tab.id!)
    await chrome.tabs.sendMessage(tab.id!, { type: 'TIDEWELL_START_PICKER' })
  }, page.url())
}
