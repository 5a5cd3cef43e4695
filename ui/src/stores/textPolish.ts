import { defineStore } from 'pinia'
import { ref } from 'vue'
import { isPlainObject, record, text, tryDecode } from '../lib/decode'
import { invokeDesktop, isDesktopMode } from '../lib/desktop'
import { asText } from '../lib/lenient'
import { CONFIG_KEYS, readLocalConfig, writeLocalConfig } from '../lib/localConfig'
import { processText } from '../lib/publicApi'
import { useModelManageStore } from './modelManage'
import { withoutMembers } from './settings'

export interface TextPolishHistoryItem {
  id: string
  sourceText: string
  outputText: string
  createdAt: string
}

// A stored item that does not read as one is left out: the list shows and sends only whole items.
const historyItem = record<TextPolishHistoryItem>({ id: text, sourceText: text, outputText: text, createdAt: text })
const historyOf = (v: unknown): TextPolishHistoryItem[] =>
  Array.isArray(v) ? v.flatMap((item) => tryDecode(historyItem, item) ?? []) : []

export const TEXT_POLISH_HISTORY_LIMIT = 80
export const TEXT_POLISH_LABEL = '文本润色'
export const NOT_INSERTED_TEXT = '文字已生成，但未能确认已插入目标输入框，请在结果窗口复制。'

export const useTextPolishStore = defineStore('textPolish', () => {
  const textModelId = ref('')
  const history = ref<TextPolishHistoryItem[]>([])
  const styleInstruction = ref('')
  const inputText = ref('')
  const outputText = ref('')
  const running = ref(false)
  const message = ref('')

  // Members another writer keeps beside ours survive our writes.
  let otherMembers: Record<string, unknown> = {}
  const PERSISTED = ['textModelId', 'history', 'styleInstruction', 'inputText']

  const persistedState = () => ({
    ...otherMembers,
    textModelId: textModelId.value,
    history: history.value,
    styleInstruction: styleInstruction.value,
    inputText: inputText.value,
  })

  function applyPersistedTextPolish(value: unknown) {
    if (!isPlainObject(value)) return
    otherMembers = withoutMembers(value, PERSISTED)
    textModelId.value = asText(value.textModelId)
    styleInstruction.value = asText(value.styleInstruction)
    inputText.value = asText(value.inputText)
    history.value = historyOf(value.history)
  }

  async function hydrateTextPolish() {
    applyPersistedTextPolish(await readLocalConfig(CONFIG_KEYS.textPolish, persistedState()))
  }

  function persistTextPolish() {
    if (!isDesktopMode()) return
    writeLocalConfig(CONFIG_KEYS.textPolish, JSON.parse(JSON.stringify(persistedState()))).catch(() => undefined)
  }

  const withNote = (note: string, text: string) => (note === '' ? text : `${note} ${text}`)

  // Called when the view mounts: a stored model that left the catalog is replaced at once.
  async function prepareTextModel() {
    const models = useModelManageStore()
    await models.hydrateModelManage()
    const selection = models.resolveSelection('text', textModelId.value, TEXT_POLISH_LABEL)
    textModelId.value = selection.modelId
    persistTextPolish()
    message.value = models.message !== '' ? models.message : selection.message
  }

  async function polishText(text: string, targetApp: string) {
    const source = text.trim()
    if (source === '') {
      message.value = '请输入或选中需要润色的文字。'
      return
    }
    running.value = true
    let note = ''
    try {
      const models = useModelManageStore()
      await models.refreshServiceModels()
      const selection = models.resolveSelection('text', textModelId.value, TEXT_POLISH_LABEL)
      if (selection.modelId === '') throw new Error(selection.message)
      textModelId.value = selection.modelId
      persistTextPolish()
      note = selection.message
      message.value = note === '' ? '正在润色文字。' : note
      const answer = await processText({
        modelId: textModelId.value,
        mode: 'polish',
        text: source,
        audioDurationMs: 0,
        dictionary: [],
        contextApp: targetApp,
        styleInstruction: styleInstruction.value,
      })
      const result = answer.processedText
      outputText.value = result
      const now = Date.now()
      history.value = [{ id: `text-${now}`, sourceText: source, outputText: result, createdAt: new Date(now).toISOString() }, ...history.value].slice(
        0,
        TEXT_POLISH_HISTORY_LIMIT,
      )
      persistTextPolish()
      if (targetApp !== '') {
        const pasted = await invokeDesktop('paste_text', { text: result, targetApp })
        if (pasted?.insertionVerified !== true) {
          await invokeDesktop('show_result_window', {
            text: result,
            reason: typeof pasted?.message === 'string' ? pasted.message : '',
            requiresAccessibility: pasted?.requiresAccessibility === true,
          })
          message.value = NOT_INSERTED_TEXT
          return
        }
      }
      message.value = withNote(note, '文字润色已完成。')
    } catch (e) {
      message.value = withNote(note, e instanceof Error ? e.message : '文字润色失败。')
    } finally {
      running.value = false
    }
  }

  const polishInputText = () => polishText(inputText.value, '')

  async function polishSelectedText() {
    running.value = true
    try {
      let selected: Record<string, unknown>
      try {
        selected = await invokeDesktop('read_selected_text')
      } catch {
        return
      }
      await polishText(typeof selected?.text === 'string' ? selected.text : '', typeof selected?.targetApp === 'string' ? selected.targetApp : '')
    } finally {
      running.value = false
    }
  }

  return {
    textModelId,
    history,
    styleInstruction,
    inputText,
    outputText,
    running,
    message,
    applyPersistedTextPolish,
    hydrateTextPolish,
    persistTextPolish,
    prepareTextModel,
    polishText,
    polishInputText,
    polishSelectedText,
  }
})
