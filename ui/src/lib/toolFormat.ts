const SUMMARY_FIELDS = ['command', 'path', 'app', 'query', 'text', 'url'] as const;
const SUMMARY_LIMIT = 50;
const OUTPUT_LIMIT = 2000;

// Limits count characters (code points), so a cut never splits an emoji or other astral
// character in half.
function cut(text: string, limit: number): { text: string; cut: boolean } {
  if (text.length <= limit) return { text, cut: false };
  const chars = Array.from(text);
  if (chars.length <= limit) return { text, cut: false };
  return { text: chars.slice(0, limit).join(''), cut: true };
}

/** The first of the fields command, path, app, query, text and url, shortened to 50 characters. */
export function toolSummary(args: Record<string, unknown> | null | undefined): string {
  if (!args) return '';
  for (const field of SUMMARY_FIELDS) {
    const value = args[field];
    if (value === undefined || value === null) continue;
    const r = cut(String(value), SUMMARY_LIMIT);
    return r.cut ? `${r.text}…` : r.text;
  }
  return '';
}

export function toolOutput(output: string): string {
  const r = cut(output, OUTPUT_LIMIT);
  return r.cut ? `${r.text}\n…(truncated)` : r.text;
}
