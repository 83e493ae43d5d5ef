import { h, render } from 'preact';
import { afterEach, describe, expect, it } from 'vitest';
import { markdownRuns } from '../src/lib/markdownBlocks';
import { MarkdownContent, renderMarkdown } from '../src/views/MarkdownContent';

afterEach(() => {
  document.body.innerHTML = '';
});

// What the whole text renders to when parsed in one piece.
function whole(source: string): string {
  const host = document.createElement('div');
  render(h('div', { class: 'markdown' }, renderMarkdown(source)), host);
  return host.innerHTML;
}

// Documents where a careless cut would change the rendering: lists that a later item makes
// loose, blank lines inside fences and indented code, a reference definition after its link,
// ordered lists, quotes, a fence that never closes, inline code that looks like a fence.
const DOCUMENTS: Record<string, string> = {
  looseList: '- a\n- b\n\n- c\n\nafter\n',
  orderedAcrossBlank: '1. one\n\n2. two\n\n3) three\n\nend',
  fenceWithBlankLines: 'Intro\n\n```js\nlet a = 1;\n\nlet b = 2;\n\n```\n\nAfter the fence.\n',
  tildeFenceInsideBackticks: '~~~\n```\n\nstill code\n~~~\n\ndone',
  inlineFenceLookalike: 'Use ```a``` inline\n\nnext paragraph',
  openFence: 'Text\n\n```\ncode\n\nmore code',
  indentedCode: 'para\n\n    code line\n\n    more\n\nback',
  referenceAfterLink: 'See [the docs][d].\n\nMore text.\n\n[d]: https://example.org/docs\n',
  quotes: '> quoted\n> lines\n\n> another\n\n# Heading\n\ntext *em* and **strong**\n',
  itemContinuation: '- item\n\n  continued in the item\n\nout of the list\n',
  thematicBreaks: 'a\n\n---\n\n* * *\n\nb',
  setextLike: 'Title\n=====\n\nbody\n\n===\n',
};

describe('an answer rendered as it streams', () => {
  it.each(Object.entries(DOCUMENTS))('%s renders the same cut at every character as parsed whole', (_, text) => {
    expect(markdownRuns(text).join('')).toBe(text);
    const expected = whole(text);
    for (let cut = 0; cut <= text.length; ++cut) {
      const host = document.createElement('div');
      render(<MarkdownContent content={text.slice(0, cut)} />, host);
      render(<MarkdownContent content={text} />, host);
      expect(host.innerHTML, `cut at ${cut}`).toBe(expected);
    }
  });

  it('renders every prefix the same as parsing that prefix whole, chunk after chunk', () => {
    const text = Object.values(DOCUMENTS).join('\n\n');
    const host = document.createElement('div');
    for (let end = 0; end <= text.length; end += 7) {
      render(<MarkdownContent content={text.slice(0, end)} />, host);
      expect(host.innerHTML, `prefix of ${end}`).toBe(whole(text.slice(0, end)));
    }
  });

  it('keeps finished blocks as they were drawn and cuts a long answer into many runs', () => {
    const host = document.createElement('div');
    document.body.append(host);
    const text = Array.from({ length: 40 }, (_, i) => `Paragraph ${i} with some words.`).join('\n\n');
    render(<MarkdownContent content={text.slice(0, 200)} />, host);
    const first = host.querySelector('p');
    render(<MarkdownContent content={text} />, host);
    expect(host.querySelector('p')).toBe(first);
    // The last line is not cut from the rest until it ends: it may still become a list item.
    expect(markdownRuns(text)).toHaveLength(39);
    expect(markdownRuns(`${text}\n`)).toHaveLength(40);
    // A definition anywhere keeps the text whole.
    expect(markdownRuns(`${text}\n\n[x]: https://example.org`)).toHaveLength(1);
  });
});
