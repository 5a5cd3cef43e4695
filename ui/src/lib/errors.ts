// A failure's message is shown as the service or desktop worded it; an empty or non-Error failure
// gets the caller's own wording so the user never sees a blank notice.
export const errorText = (e: unknown, fallback: string) => (e instanceof Error && e.message !== '' ? e.message : fallback)

// Some failures carry a machine-readable code next to their message; callers branch on it, so
// anything that is not a string code reads as none.
export const errorCode = (e: unknown) =>
  typeof e === 'object' && e !== null && typeof (e as { code?: unknown }).code === 'string' ? (e as { code: string }).code : ''
