import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, type App } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import { createHubRouter } from '../../router'
import { useVoicePolishStore } from '../../stores/voicePolish'
import { installFakeDesktop, type FakeDesktop } from '../../testing/fakeDesktop'
import VoicePolishDictionaryListView from './VoicePolishDictionaryListView.vue'

let desktop: FakeDesktop
let app: App | undefined
let host: HTMLElement
let router: Router

const button = (label: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === label) as HTMLButtonElement
const words = () => [...host.querySelectorAll('[data-testid="dictionary-entry"] p')].map((p) => p.textContent)
const field = () => document.querySelector('[data-testid="dictionary-field"]') as HTMLTextAreaElement | null

async function type(text: string) {
  field()!.value = text
  field()!.dispatchEvent(new Event('input'))
  await nextTick()
}

beforeEach(async () => {
  const pinia = createPinia()
  setActivePinia(pinia)
  desktop = installFakeDesktop({ write_local_config_value: () => null })
  router = createHubRouter(createMemoryHistory())
  await router.push('/voice-polish/dictionary')
  host = document.createElement('div')
  document.body.appendChild(host)
  app = createApp(VoicePolishDictionaryListView).use(pinia).use(router)
  app.mount(host)
})

afterEach(() => {
  app?.unmount()
  app = undefined
  host.remove()
  desktop.uninstall()
})

describe('the dictionary list', () => {
  it('adds words through the dialog: "保存并添加下一条" stays open, "保存" closes, blank does nothing', async () => {
    expect(host.querySelector('[data-testid="page-state"]')!.textContent).toContain('还没有词典词条')
    button('添加词条').click()
    await vi.waitFor(() => expect(field()).not.toBeNull())
    await vi.waitFor(() => expect(document.activeElement).toBe(field()))
    await type('Pinia、Vite')
    button('保存并添加下一条').click()
    await nextTick()
    expect(field()!.value).toBe('')
    expect(words()).toEqual(['Vite', 'Pinia'])

    button('保存').click()
    await nextTick()
    expect(field()).not.toBeNull()

    await type('Tidewell\nPinia')
    button('保存').click()
    await vi.waitFor(() => expect(field()).toBeNull())
    expect(words()).toEqual(['Tidewell', 'Vite', 'Pinia'])
    const writes = desktop.calls.filter((c) => c.name === 'write_local_config_value')
    expect(writes).toHaveLength(2)
  })

  it('removes a word and leads back to the voice polish view', async () => {
    const store = useVoicePolishStore()
    store.dictionary = [
      { word: 'alpha', createdAt: '2026-12-16T10:00:00.000Z' },
      { word: 'beta', createdAt: '' },
    ]
    await nextTick()
    host.querySelectorAll<HTMLButtonElement>('[data-testid="dictionary-entry"] button')[0]!.click()
    await nextTick()
    expect(words()).toEqual(['beta'])
    button('语音转文字润色').click()
    // The route's view loads lazily, which takes a while on a busy machine.
    await vi.waitFor(() => expect(router.currentRoute.value.name).toBe('VoicePolish'), { timeout: 10_000 })
  })
})
