export type WindowMode = 'main' | 'toast' | 'result' | 'hub'

export function windowModeFrom(search: string): WindowMode {
  const mode = new URLSearchParams(search).get('mode')
  return mode === 'main' || mode === 'toast' || mode === 'result' ? mode : 'hub'
}
