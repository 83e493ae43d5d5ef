// crypto.randomUUID exists only in secure contexts; a page loaded from a custom scheme may not be
// one, so a version-4 UUID is also built from getRandomValues, which exists everywhere.
export function randomId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function toolCallId(name: string, now = Date.now()): string {
  return `${name}-${now}-${Math.random().toString(36).slice(2, 9)}`;
}
