// For fields that are shown or kept as they come: a missing or non-string value reads as empty
// instead of being refused (decode.ts is the strict counterpart for answers entering the page).
export const asText = (v: unknown) => (typeof v === 'string' ? v : '')
