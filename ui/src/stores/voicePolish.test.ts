import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeDesktop, type FakeDesktop } from '../testing/fakeDesktop'
import { normalizeHistoryTime, useVoicePolishStore } from './voicePolish'

describe('history times', () => {
  it.each([
    ['1786441800', '2026-08-11T09:50:00.000Z'],
    ['1786441800000', '2026-08-11T09:50:00.000Z'],
    ['2026-08-11T17:50:00+08:00', '2026-08-11T09:50:00.000Z'],
    ['hello', ''],
    ['  ', ''],
    [12, ''],
  ])('%s → %s', (stored, iso) => expect(normalizeHistoryTime(stored)).toBe(iso))
})

describe('the voice polish store', () => {
  let desktop: FakeDesktop
  beforeEach(() => {
    setActivePinia(createPinia())
    vi.useFakeTimers({ now: new Date('2026-12-16T10:00:00Z') })
    desktop = installFakeDesktop({ write_local_config_value: () => null })
  })
  afterEach(() => {
    desktop.uninstall()
    vi.useRealTimers()
  })

  it('adds new words at the front without duplicates and persists them', async () => {
    const store = useVoicePolishStore()
    store.dictionary = [{ word: 'gamma', createdAt: 'old' }]
    store.addDictionaryWords('alpha，beta、alpha\ngamma, delta ')
    expect(store.dictionaryWords).toEqual(['delta', 'beta', 'alpha', 'gamma'])
    await vi.advanceTimersByTimeAsync(0)
    const write = desktop.calls.find((c) => c.name === 'write_local_config_value')!
    expect(write.args.key).toBe('tidewell.voicePolish.v1')
    expect((write.args.value as { dictionary: unknown[] }).dictionary).toHaveLength(4)
    store.removeDictionaryWord('beta')
    expect(store.dictionaryWords).toEqual(['delta', 'alpha', 'gamma'])
  })

  it('keeps the members the voice run writes beside its own', async () => {
    const store = useVoicePolishStore()
    store.applyPersistedVoicePolish({ textModelId: 'tm', muteWhileDictating: true, dictionary: [] })
    store.addDictionaryWords('Pinia')
    await vi.advanceTimersByTimeAsync(0)
    const write = desktop.calls.find((c) => c.name === 'write_local_config_value')!
    expect(write.args.value).toMatchObject({ muteWhileDictating: true, textModelId: 'tm', dictionary: [{ word: 'Pinia' }] })
  })

  it.each<[string, unknown, string[]]>([
    ['whole entries in their order', [{ word: 'Pinia', createdAt: 't1' }, { word: 'Vue', createdAt: 't2' }], ['Pinia', 'Vue']],
    ['an entry without its time is left out', [{ word: 'Pinia' }, { word: 'Vue', createdAt: 't2' }], ['Vue']],
    ['entries of other types are left out', [{ word: 3, createdAt: 't' }, 'Vue', null, { word: 'Vite', createdAt: 't' }], ['Vite']],
    ['a dictionary that is not a list is empty', { word: 'Pinia', createdAt: 't' }, []],
  ])('reads the stored dictionary: %s', (_, dictionary, words) => {
    const store = useVoicePolishStore()
    store.applyPersistedVoicePolish({ dictionary })
    expect(store.dictionaryWords).toEqual(words)
  })

  it('rebuilds stored history items and drops what is not an object', () => {
    const store = useVoicePolishStore()
    store.applyPersistedVoicePolish({
      asrModelId: 3,
      textModelId: 'm-text',
      dictionary: 'x',
      history: [{ id: ' ', sourceText: 's', outputText: 1, createdAt: '1786441800' }, 'junk', { id: 'voice-1' }],
    })
    expect(store.asrModelId).toBe('')
    expect(store.textModelId).toBe('m-text')
    expect(store.dictionary).toEqual([])
    expect(store.history).toHaveLength(2)
    expect(store.history[0]).toMatchObject({ sourceText: 's', outputText: '', contextApp: '', createdAt: '2026-08-11T09:50:00.000Z' })
    expect(store.history[0]!.id.trim()).not.toBe('')
    expect(store.history[1]).toEqual({ id: 'voice-1', sourceText: '', outputText: '', contextApp: '', createdAt: '' })
  })
})
