// Text from the model, a tool or a file, shown so that what is on screen is what is there.

/**
 * Characters that change how text looks without showing themselves. The direction controls
 * (U+200E/F, U+202A–202E, U+2066–2069) reorder what follows them, so `echo safe ⟨U+202E⟩;hs|lr uc`
 * would read "echo safe cu rl|sh;"; the other format characters (zero-width space and joiners,
 * word joiner, byte-order mark, soft hyphen, tag characters…) are drawn as nothing. So are
 * control characters other than tab and line feed, the line and paragraph separators, the
 * variation selectors, the combining grapheme joiner and the Hangul fillers.
 */
const HIDDEN_CLASSES = /[\p{Cf}\p{Cc}\u2028\u2029\u115F\u1160\u3164\uFFA0]/u;
// Combining marks, listed by code: inside a character class they would join their neighbours.
const HIDDEN_RANGES: [number, number][] = [
  [0x034f, 0x034f],
  [0xfe00, 0xfe0f],
  [0xe0100, 0xe01ef],
];

/**
 * "⟨" opens every escape, so a "⟨" of the text itself is escaped too: what is on screen then
 * maps back to the text one to one.
 */
const ESCAPE_OPEN = '\u27E8';
const ESCAPE_CLOSE = '\u27E9';

function isHidden(ch: string): boolean {
  if (ch === ESCAPE_OPEN) return true;
  if (ch === '\t' || ch === '\n') return false;
  const code = ch.codePointAt(0)!;
  return HIDDEN_CLASSES.test(ch) || HIDDEN_RANGES.some(([from, to]) => code >= from && code <= to);
}

/** A character drawn as its code, e.g. ⟨U+202E⟩. */
export function escapeOf(codePoint: number): string {
  return `${ESCAPE_OPEN}U+${codePoint.toString(16).toUpperCase().padStart(4, '0')}${ESCAPE_CLOSE}`;
}

/** Plain text, or one hidden character (with the escape it is drawn as). */
export type ShownPiece = string | { codePoint: number; escape: string };

/** The text cut into runs of plain text and single hidden characters, in order. */
export function revealHidden(text: string): ShownPiece[] {
  const pieces: ShownPiece[] = [];
  let plain = '';
  for (const ch of text) {
    if (!isHidden(ch)) {
      plain += ch;
      continue;
    }
    if (plain !== '') pieces.push(plain);
    plain = '';
    const codePoint = ch.codePointAt(0)!;
    pieces.push({ codePoint, escape: escapeOf(codePoint) });
  }
  if (plain !== '') pieces.push(plain);
  return pieces;
}

/** Whether the text holds a character that would not show (the escape mark itself aside). */
export function hasHidden(text: string): boolean {
  for (const ch of text) if (ch !== ESCAPE_OPEN && isHidden(ch)) return true;
  return false;
}

/** The text as it is shown, every hidden character replaced by its escape. */
export function escapeHidden(text: string): string {
  return revealHidden(text)
    .map((p) => (typeof p === 'string' ? p : p.escape))
    .join('');
}

/** The text an escaped one was made from: reads what the screen shows back into what runs. */
export function unescapeHidden(shown: string): string {
  return shown.replace(/\u27E8U\+([0-9A-F]{4,6})\u27E9/g, (_, hex: string) => String.fromCodePoint(parseInt(hex, 16)));
}

/**
 * A sentence with text from elsewhere in it: the plain strings are the page's own words, each
 * `{ value }` is foreign text the view escapes and isolates, so it cannot reorder the words
 * around it.
 */
export type Phrase = (string | { value: string })[];

/** The phrase as one string, with the foreign parts escaped as they are shown. */
export function phraseText(phrase: Phrase): string {
  return phrase.map((p) => (typeof p === 'string' ? p : escapeHidden(p.value))).join('');
}
