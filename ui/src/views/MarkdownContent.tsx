import { Component, h, type ComponentChildren, type VNode } from 'preact';
import { useRef } from 'preact/hooks';
import type { Token } from 'markdown-it';
import { fileLinkTarget, type FileTarget } from '../lib/knowledge';
import { markdown, safeLinkTarget } from '../lib/markdown';
import { RunSplitter } from '../lib/markdownBlocks';
import { CopyButton } from './CopyButton';
import { FileLink } from './FileLink';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Node = VNode<any> | string;

// Links are checked against the page's own address: an answer never links back into the app.
const pageOrigin = () => (typeof location !== 'undefined' ? location.origin : '');

// The parser's tokens are turned into elements directly, never into an HTML string, so nothing
// in an answer can become markup.
function renderInline(tokens: Token[]): Node[] {
  const root: Node[] = [];
  const stack: { tag: string; props: Record<string, unknown>; children: Node[] }[] = [];
  const out = () => (stack.length ? stack[stack.length - 1].children : root);
  for (const t of tokens) {
    switch (t.type) {
      case 'text':
      case 'html_inline':
        out().push(t.content);
        break;
      case 'softbreak':
        out().push('\n');
        break;
      case 'hardbreak':
        out().push(h('br', null));
        break;
      case 'code_inline':
        out().push(h('code', { class: 'md-code' }, t.content));
        break;
      case 'image': {
        // Pictures from the web are not loaded into the app: the picture's text links to it.
        const href = safeLinkTarget(String(t.attrGet('src') ?? ''), pageOrigin());
        const label = t.content || href || 'image';
        out().push(linkNode(href, [label]));
        break;
      }
      case 'link_open': {
        // A file on this computer (a citation of the user's own documents) opens through the
        // desktop, never as a page load; every other target is checked as an address.
        const raw = String(t.attrGet('href') ?? '');
        stack.push({ tag: 'a', props: { href: safeLinkTarget(raw, pageOrigin()), file: fileLinkTarget(raw) }, children: [] });
        break;
      }
      case 'em_open':
      case 'strong_open':
        stack.push({ tag: t.tag, props: {}, children: [] });
        break;
      case 'link_close':
      case 'em_close':
      case 'strong_close': {
        const frame = stack.pop();
        if (!frame) break;
        if (frame.tag === 'a' && frame.props.file) out().push(h(FileLink, { target: frame.props.file as FileTarget, children: frame.children }));
        else out().push(frame.tag === 'a' ? linkNode(frame.props.href as string, frame.children) : h(frame.tag, null, frame.children));
        break;
      }
      default:
        if (t.content) out().push(t.content);
    }
  }
  // Unbalanced openers cannot come from the parser, but never lose their text.
  while (stack.length) root.push(...stack.pop()!.children);
  return root;
}

// A refused target keeps the link's text, as plain text: nothing to click, nowhere to go.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
function linkNode(href: string, children: ComponentChildren): VNode<any> {
  if (!href) return h('span', { class: 'md-link-refused' }, children);
  return h('a', { class: 'md-link', href, target: '_blank', rel: 'noopener noreferrer' }, children);
}

const BLOCK_CLASSES: Record<string, string> = {
  p: 'md-p',
  ul: 'md-ul',
  ol: 'md-ol',
  li: 'md-li',
  blockquote: 'md-quote',
  h1: 'md-h1',
  h2: 'md-h2',
  h3: 'md-h3',
  h4: 'md-h3',
  h5: 'md-h3',
  h6: 'md-h3',
};

/** A block of code with a button that copies the code alone, without the fence or its language. */
function CodeBlock({ code, lang }: { code: string; lang: string }) {
  return (
    <div class="md-code-block">
      <pre class="md-pre" tabIndex={0}>
        <code data-lang={lang || undefined}>{code}</code>
      </pre>
      <CopyButton text={() => code} label="Copy code" class="code-copy" />
    </div>
  );
}

export function renderMarkdown(source: string): Node[] {
  const tokens = markdown.parse(source, {});
  const root: Node[] = [];
  const stack: { token: Token; children: Node[] }[] = [];
  const out = () => (stack.length ? stack[stack.length - 1].children : root);
  for (const t of tokens) {
    if (t.nesting === 1) {
      stack.push({ token: t, children: [] });
      continue;
    }
    if (t.nesting === -1) {
      const frame = stack.pop();
      if (!frame) continue;
      const open = frame.token;
      // Paragraphs of tight list items are hidden: their text sits in the item directly.
      if (open.hidden) {
        out().push(...frame.children);
        continue;
      }
      const props: Record<string, unknown> = { class: BLOCK_CLASSES[open.tag] };
      // The parser names a start only when it is not 1 (and Number(null) would be 0).
      const start = open.tag === 'ol' ? open.attrGet('start') : null;
      if (start !== null && Number.isFinite(Number(start))) props.start = Number(start);
      out().push(h(open.tag, props, frame.children));
      continue;
    }
    switch (t.type) {
      case 'inline':
        out().push(...renderInline(t.children ?? []));
        break;
      case 'fence':
      case 'code_block': {
        const lang = t.info.trim().split(/\s+/)[0];
        out().push(h(CodeBlock, { code: t.content, lang }));
        break;
      }
      case 'hr':
        out().push(h('hr', { class: 'md-hr' }));
        break;
      default:
        if (t.content) out().push(t.content);
    }
  }
  return root;
}

/** One run of whole blocks; drawn again only when its own text changes. */
class Run extends Component<{ text: string }> {
  override shouldComponentUpdate(next: { text: string }) {
    return next.text !== this.props.text;
  }

  render() {
    return <>{renderMarkdown(this.props.text)}</>;
  }
}

/**
 * An answer as Markdown. While it streams, only its last run of blocks is parsed and drawn
 * again with each chunk; the finished runs before it keep what they drew, so a chunk costs the
 * same at the end of a long answer as at its start.
 */
export function MarkdownContent({ content }: { content: string }) {
  const splitter = useRef<RunSplitter | null>(null);
  if (!splitter.current) splitter.current = new RunSplitter();
  const runs = splitter.current.runs(content);
  return (
    <div class="markdown">
      {runs.map((text, i) => (
        <Run key={i} text={text} />
      ))}
    </div>
  );
}
