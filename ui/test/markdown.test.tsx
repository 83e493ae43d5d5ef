import { render } from 'preact';
import { afterEach, describe, expect, it } from 'vitest';
import { safeLinkTarget } from '../src/lib/markdown';
import { MarkdownContent } from '../src/views/MarkdownContent';

function draw(source: string): HTMLElement {
  const host = document.createElement('div');
  document.body.append(host);
  render(<MarkdownContent content={source} />, host);
  return host;
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('link targets', () => {
  it.each([
    ['https://example.org/a?b#c', 'https://example.org/a?b#c'],
    ['http://x', 'http://x/'],
    ['HTTPS://X', 'https://x/'],
    ['mailto:me@example.org', 'mailto:me@example.org'],
    // Relative and protocol-relative targets resolve against the app's own address.
    ['/api/invoke/settings_load', ''],
    ['//evil.example/path', ''],
    ['docs/readme.md', ''],
    ['#anchor', ''],
    ['?q=a:b', ''],
    ['./a:b', ''],
    // The page's own scheme without "//" is relative too.
    ['http:/api/invoke/settings_load', ''],
    ['https:evil.example', ''],
    [' https://example.org', ''],
    ['http:\\\\example.org', ''],
    // The app's own address, however its loopback host is written.
    ['http://127.0.0.1:41234/api/invoke/settings_load', ''],
    ['http://localhost:41234/', ''],
    ['http://127.0.0.1:3001/', 'http://127.0.0.1:3001/'],
    ['irc://irc.example.org/chan', ''],
    ['xmpp:me@example.org', ''],
    ['javascript:alert(1)', ''],
    ['JavaScript:alert(1)', ''],
    ['data:text/html,<b>x</b>', ''],
    ['file:///etc/passwd', ''],
    ['vbscript:x', ''],
    ['zarn-desk://auth-callback?token=x', ''],
    ['ftp://example.org', ''],
  ])('%s keeps %j', (url, kept) => {
    expect(safeLinkTarget(url, 'http://127.0.0.1:41234')).toBe(kept);
  });
});

describe('markdown content', () => {
  it.each([
    ['[x](https://example.org)', 'https://example.org/'],
    ['<https://example.org/x>', 'https://example.org/x'],
    ['[x](mailto:a@b.c)', 'mailto:a@b.c'],
  ])('renders %s as a link to %j', (source, href) => {
    const a = draw(source).querySelector('a');
    expect(a).not.toBeNull();
    expect(a!.getAttribute('href')).toBe(href);
    expect(a!.getAttribute('target')).toBe('_blank');
    expect(a!.getAttribute('rel')).toBe('noopener noreferrer');
  });

  it.each([
    ['[x](javascript:alert(1))'],
    ['[x](<javascript:alert(1)>)'],
    ['[x](java&#x73;cript:alert(1))'],
    // A file on another computer; a local file's link is drawn apart (test/knowledge.test.tsx).
    ['[x](file://otherhost/etc/passwd)'],
    ['[x](/api/invoke/settings_load)'],
    ['[x](//evil.example/path)'],
    ['[x](docs/a.md)'],
  ])('renders %s as text', (source) => {
    const host = draw(source);
    expect(host.querySelector('a')).toBeNull();
    expect(host.textContent).toBe('x');
  });

  it('shows an autolink that is refused as its text', () => {
    const host = draw('<javascript:alert(1)>');
    expect(host.querySelector('a')).toBeNull();
    expect(host.textContent).toBe('javascript:alert(1)');
  });

  it.each([
    ['<b>bold</b> text', '<b>bold</b> text'],
    ['<script>alert(1)</script>', '<script>alert(1)</script>'],
    ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
    ['<div>\nblock\n</div>', '<div>\nblock\n</div>'],
  ])('shows raw HTML %s as text', (source, text) => {
    const host = draw(source);
    expect(host.querySelector('b, script, img, .markdown div')).toBeNull();
    expect(host.textContent).toBe(text);
  });

  it('renders CommonMark blocks and inlines, and no table, strikethrough or task list extension', () => {
    const host = draw(
      '# Title\n\nSome *em* and **strong** and `code`.\n\n- a\n- b\n\n3. three\n4. four\n\n> quote\n\n```ts\nlet x = 1;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~\n\n- [ ] task',
    );
    expect(host.querySelector('h1')?.textContent).toBe('Title');
    expect(host.querySelector('em')?.textContent).toBe('em');
    expect(host.querySelector('strong')?.textContent).toBe('strong');
    expect(host.querySelector('code.md-code')?.textContent).toBe('code');
    expect([...host.querySelector('ul.md-ul')!.children].map((li) => li.textContent)).toEqual(['a', 'b']);
    expect(host.querySelector('ol')?.getAttribute('start')).toBe('3');
    // A list that starts at 1 carries no start at all (the parser gives none): it counts from 1.
    expect(draw('1. one\n2. two').querySelector('ol')?.hasAttribute('start')).toBe(false);
    expect(draw('0. zero\n1. one').querySelector('ol')?.getAttribute('start')).toBe('0');
    expect(host.querySelector('blockquote')?.textContent?.trim()).toBe('quote');
    expect(host.querySelector('pre code')?.textContent).toBe('let x = 1;\n');
    expect(host.querySelector('table, del, s, input')).toBeNull();
    expect(host.textContent).toContain('~~gone~~');
    expect(host.textContent).toContain('[ ] task');
  });

  it('draws a picture as a link to it instead of loading it', () => {
    const host = draw('![a cat](https://example.org/cat.png) ![x](javascript:alert(1)) ![y](/api/invoke/settings_load)');
    expect(host.querySelector('img')).toBeNull();
    const links = [...host.querySelectorAll('a')];
    expect(links.map((a) => [a.textContent, a.getAttribute('href')])).toEqual([['a cat', 'https://example.org/cat.png']]);
    expect(host.textContent).toBe('a cat x y');
  });
});
