import { revealHidden, type Phrase } from '../lib/shownText';

/**
 * Text drawn exactly: every character that would not show (direction controls, zero-width and
 * other format characters) appears as its code, e.g. ⟨U+202E⟩, marked so it stands out.
 */
export function ShownText({ text }: { text: string }) {
  return (
    <>
      {revealHidden(text).map((p) =>
        typeof p === 'string' ? (
          p
        ) : (
          <span class="hidden-char" title={`Hidden character ${p.escape.slice(1, -1)}`}>
            {p.escape}
          </span>
        ),
      )}
    </>
  );
}

/**
 * A sentence of the page's own words with foreign parts in it. Each part is shown exactly and
 * isolated, left to right, so a right-to-left run inside it cannot reorder the words around it.
 */
export function PhraseText({ phrase }: { phrase: Phrase }) {
  return (
    <>
      {phrase.map((p) =>
        typeof p === 'string' ? (
          p
        ) : (
          <bdi dir="ltr">
            <ShownText text={p.value} />
          </bdi>
        ),
      )}
    </>
  );
}
