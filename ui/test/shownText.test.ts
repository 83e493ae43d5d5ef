import { describe, expect, it } from 'vitest';
import { escapeHidden, hasHidden, revealHidden, unescapeHidden } from '../src/lib/shownText';

describe('hidden characters', () => {
  it.each([
    // Direction controls: marks, embeddings and overrides, isolates.
    ['\u200e\u200f', '\u27e8U+200E\u27e9\u27e8U+200F\u27e9'],
    ['a\u202ab\u202bc\u202cd\u202de\u202ef', 'a\u27e8U+202A\u27e9b\u27e8U+202B\u27e9c\u27e8U+202C\u27e9d\u27e8U+202D\u27e9e\u27e8U+202E\u27e9f'],
    ['\u2066\u2067\u2068\u2069', '\u27e8U+2066\u27e9\u27e8U+2067\u27e9\u27e8U+2068\u27e9\u27e8U+2069\u27e9'],
    // Zero-width and other format characters, tag characters outside the first plane.
    ['r\u200bm \u200c\u200d\u2060\ufeff\u00ad', 'r\u27e8U+200B\u27e9m \u27e8U+200C\u27e9\u27e8U+200D\u27e9\u27e8U+2060\u27e9\u27e8U+FEFF\u27e9\u27e8U+00AD\u27e9'],
    ['x\u{e0041}\u{e007f}', 'x\u27e8U+E0041\u27e9\u27e8U+E007F\u27e9'],
    // Control characters other than tab and line feed; line and paragraph separators.
    ['a\tb\nc\rd\u0008e\u001bf\u2028\u2029', 'a\tb\nc\u27e8U+000D\u27e9d\u27e8U+0008\u27e9e\u27e8U+001B\u27e9f\u27e8U+2028\u27e9\u27e8U+2029\u27e9'],
    // Variation selectors and fillers draw as nothing.
    ['a\ufe0fb\u{e0100}c\u3164', 'a\u27e8U+FE0F\u27e9b\u27e8U+E0100\u27e9c\u27e8U+3164\u27e9'],
    // Visible text stays as it is, right-to-left letters included; "⟨" itself is escaped.
    ['ünïcödé 日本 שלום 😀 ~$', 'ünïcödé 日本 שלום 😀 ~$'],
    ['\u27e8U+202E\u27e9', '\u27e8U+27E8\u27e9U+202E\u27e9'],
  ])('%j is shown as %j', (text, shown) => {
    expect(escapeHidden(text)).toBe(shown);
    expect(unescapeHidden(shown)).toBe(text);
  });

  it('cuts text into plain runs and single hidden characters, in order', () => {
    expect(revealHidden('echo safe \u202e;hs|lr uc')).toEqual([
      'echo safe ',
      { codePoint: 0x202e, escape: '\u27e8U+202E\u27e9' },
      ';hs|lr uc',
    ]);
    expect(revealHidden('')).toEqual([]);
  });

  it('tells text with hidden characters from text without', () => {
    expect(hasHidden('echo safe \u202e;hs|lr uc')).toBe(true);
    expect(hasHidden('ls\u200b')).toBe(true);
    expect(hasHidden('a\tb\nc שלום')).toBe(false);
    // An escape written out in the text is shown exactly, but hides nothing.
    expect(hasHidden('\u27e8U+202E\u27e9')).toBe(false);
  });
});
