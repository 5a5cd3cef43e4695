// What the extension's pages share between their classic scripts (each page loads them in order,
// so the functions of an earlier script are globals of the later ones).

// secretMask.js, loaded by the network panel before networkPanel.js.
declare function maskText(text: unknown): string
declare function maskAddress(text: unknown): string
declare function maskHeaders(headers: Array<{ name: string; value: string }> | undefined): Array<{ name: string; value: string }>
declare function isSecretName(name: unknown): boolean
