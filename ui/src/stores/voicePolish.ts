import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { isPlainObject, record, text, tryDecode } from '../lib/decode'
import { BROWSER_MODE_TEXT, invokeDesktop, isDesktopMode } from '../lib/desktop'
import { asText } from '../lib/lenient'
import { CONFIG_KEYS, readLocalConfig, writeLocalConfig } from '../lib/localConfig'
import { withoutMembers } from './settings'

export interface DictionaryEntry {
  word: string
  createdAt: string
}

export interface VoicePolishHistoryItem {
  id: string
  sourceText: string
  outputText: string
  contextApp: string
  createdAt: string
}

export interface VoicePolishPersistedState {
  asrModelId: string
  textModelId: string
  dictionary: DictionaryEntry[]
  history: VoicePolishHistoryItem[]
  styleInstruction: string
}

// A stored word that does not read as one is left out rather than shown as a blank entry.
const dictionaryEntry = record<DictionaryEntry>({ word: text, createdAt: text })
const dictionaryOf = (v: unknown): DictionaryEntry[] =>
  Array.isArray(v) ? v.flatMap((item) => tryDecode(dictionaryEntry, item) ?? []) : []

function randomId(): string {
  const c = globalThis.crypto
  if (c && typeof c.randomUUID === 'function') return c.randomUUID()
  const suffix = Array.from({ length: 8 }, () => Math.floor(Math.random() * 36).toString(36)).join('')
  return `voice-${Date.now()}-${suffix}`
}

// Stored times come from several writers: Unix seconds, Unix milliseconds or a date text.
export function normalizeHistoryTime(value: unknown): string {
  if (typeof value !== 'string' || value.trim() === '') return ''
  const t = value.trim()
  let ms: number
  if (/^\d+(\.\d+)?$/.test(t) && Number(t) > 0) {
    const n = Number(t)
    ms = n < 1e12 ? n * 1000 : n
  } else {
    ms = Date.parse(t)
  }
  if (!Number.isFinite(ms)) return ''
  const d = new Date(ms)
  return Number.isNaN(d.getTime()) ? '' : d.toISOString()
}

export function splitDictionaryWords(text: string): string[] {
  return text
    .split(/[\n,，、]/)
    .map((w) => w.trim())
    .filter((w) => w !== '')
}

export const useVoicePolishStore = defineStore('voicePolish', () => {
  const asrModelId = ref('')
  const textModelId = ref('')
  const dictionary = ref<DictionaryEntry[]>([])
  const history = ref<VoicePolishHistoryItem[]>([])
  const styleInstruction = ref('')
  const running = ref(false)
  const latestOutput = ref('')
  const message = ref('')

  const dictionaryWords = computed(() => dictionary.value.map((d) => d.word))

  // Members the desktop's voice run keeps beside ours survive our writes.
  let otherMembers: Record<string, unknown> = {}
  const PERSISTED = ['asrModelId', 'textModelId', 'dictionary', 'history', 'styleInstruction']

  function persistedState(): VoicePolishPersistedState {
    return {
      ...otherMembers,
      asrModelId: asrModelId.value,
      textModelId: textModelId.value,
      dictionary: dictionary.value,
      history: history.value,
      styleInstruction: styleInstruction.value,
    }
  }

  function applyPersistedVoicePolish(value: unknown) {
    if (!isPlainObject(value)) return
    otherMembers = withoutMembers(value, PERSISTED)
    asrModelId.value = asText(value.asrModelId)
    textModelId.value = asText(value.textModelId)
    styleInstruction.value = asText(value.styleInstruction)
    dictionary.value = dictionaryOf(value.dictionary)
    history.value = Array.isArray(value.history)
      ? value.history.filter(isPlainObject).map((item) => ({
          id: typeof item.id === 'string' && item.id.trim() !== '' ? item.id : randomId(),
          sourceText: asText(item.sourceText),
          outputText: asText(item.outputText),
          contextApp: asText(item.contextApp),
          createdAt: normalizeHistoryTime(item.createdAt),
        }))
      : []
  }

  async function hydrateVoicePolish() {
    applyPersistedVoicePolish(await readLocalConfig(CONFIG_KEYS.voicePolish, persistedState()))
  }

  // Not awaited by callers: a failed write is not reported.
  function persistVoicePolish() {
    if (!isDesktopMode()) return
    writeLocalConfig(CONFIG_KEYS.voicePolish, JSON.parse(JSON.stringify(persistedState()))).catch(() => undefined)
  }

  function addDictionaryWords(input: string) {
    const known = new Set(dictionaryWords.value)
    const now = new Date().toISOString()
    for (const word of splitDictionaryWords(input)) {
      if (known.has(word)) continue
      known.add(word)
      dictionary.value = [{ word, createdAt: now }, ...dictionary.value]
    }
    persistVoicePolish()
  }

  function removeDictionaryWord(word: string) {
    dictionary.value = dictionary.value.filter((d) => d.word !== word)
    persistVoicePolish()
  }

  async function runVoicePolish(targetApp: string, mode: string) {
    if (running.value) return
    if (!isDesktopMode()) {
      message.value = `${BROWSER_MODE_TEXT} 请使用 Tidewell App 的全局快捷键进行语音输入。`
      return
    }
    running.value = true
    message.value = '正在录音，请稍后。'
    try {
      const answer = await invokeDesktop('run_app_voice_polish', { mode, targetApp })
      if (typeof answer?.outputText === 'string') latestOutput.value = answer.outputText
      // The desktop wrote the new history item; read it back so that it shows.
      await hydrateVoicePolish()
      message.value = typeof answer?.message === 'string' ? answer.message : ''
    } catch (e) {
      message.value = e instanceof Error ? e.message : '语音润色失败。'
    } finally {
      running.value = false
    }
  }

  return {
    asrModelId,
    textModelId,
    dictionary,
    history,
    styleInstruction,
    running,
    latestOutput,
    message,
    dictionaryWords,
    applyPersistedVoicePolish,
    hydrateVoicePolish,
    persistVoicePolish,
    addDictionaryWords,
    removeDictionaryWord,
    runVoicePolish,
  }
})
