import { render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  addFolderArgs,
  fileLinkTarget,
  readKnowledgeList,
  readProgress,
  readSearchResults,
  resultLocation,
  searchKind,
  withProgress,
  type KnowledgeFolder,
  type KnowledgeList,
  type KnowledgeMeaning,
} from '../src/lib/knowledge';
import { settingsStore } from '../src/stores';
import { initialSettings } from '../src/stores/settings';
import { KnowledgeSettings } from '../src/views/KnowledgeSettings';
import { MarkdownContent } from '../src/views/MarkdownContent';
import { installBridge } from './page-stubs';

const folder = (over: Partial<KnowledgeFolder> = {}): KnowledgeFolder => ({
  path: '/home/ann/notes',
  state: 'ready',
  files: 12,
  passages: 40,
  bytes: 3 * 1024 * 1024,
  updatedAt: null,
  errorCount: 0,
  errors: [],
  include: [],
  exclude: [],
  ...over,
});
const listOf = (folders: KnowledgeFolder[], over: Partial<KnowledgeList> = {}): KnowledgeList => ({
  paused: false,
  search: 'lexical',
  meaning: null,
  watching: 'inotify',
  note: null,
  folders,
  ...over,
});

describe('knowledge: what the backend sends', () => {
  it('reads a list and drops what it cannot use', () => {
    expect(readKnowledgeList(null)).toBeNull();
    expect(readKnowledgeList({ paused: true })).toBeNull();
    const list = readKnowledgeList({
      paused: true,
      search: 'lexical',
      watching: 'rescan',
      note: '',
      folders: [
        { path: '/a', state: 'indexing', files: 3, bytes: -1, updatedAt: 1700000000000, errorCount: 1, errors: [{ path: '/a/x.pdf', error: 'encrypted PDF' }, { error: 'no path' }], include: ['*.md', 7] },
        { path: '/b', state: 'sleeping', errors: [{ path: '/b/1' }, { path: '/b/2' }] },
        { state: 'ready' },
        'x',
      ],
    });
    expect(list).toEqual({
      paused: true,
      search: 'lexical',
      meaning: null,
      watching: 'rescan',
      note: null,
      folders: [
        folder({ path: '/a', state: 'indexing', files: 3, passages: 0, bytes: 0, updatedAt: 1700000000000, errorCount: 1, errors: [{ path: '/a/x.pdf', error: 'encrypted PDF' }], include: ['*.md'] }),
        // A state the page does not know is never shown as ready; the count covers the list.
        folder({ path: '/b', state: 'error', files: 0, passages: 0, bytes: 0, errorCount: 2, errors: [{ path: '/b/1', error: 'skipped' }, { path: '/b/2', error: 'skipped' }] }),
      ],
    });
  });

  const meaning = (over: Partial<KnowledgeMeaning>): KnowledgeMeaning => ({ state: 'ready', reason: null, model: null, label: null, embedded: 0, total: 0, ...over });
  it.each([
    ['lexical', null, 'Word search (no meaning search: your provider offers no embeddings)'],
    ['lexical', meaning({ state: 'off', reason: 'no OpenAI API key' }), 'Word search (no meaning search: no OpenAI API key)'],
    ['lexical', meaning({ state: 'failed', reason: 'OpenAI embeddings error 401 Unauthorized', model: 'text-embedding-3-small' }), 'Word search (meaning search failed: OpenAI embeddings error 401 Unauthorized)'],
    ['lexical', meaning({ state: 'embedding', label: 'Gemini', model: 'text-embedding-004', total: 40 }), 'Word search (meaning search starting with Gemini text-embedding-004: 0 of 40 passages so far)'],
    ['fused', meaning({ state: 'embedding', label: 'OpenAI', model: 'text-embedding-3-small', embedded: 32, total: 40 }), 'Word and meaning search (OpenAI text-embedding-3-small; 32 of 40 passages so far)'],
    ['fused', meaning({ state: 'ready', label: 'local model server', model: 'nomic-embed-text', embedded: 40, total: 40 }), 'Word and meaning search (local model server nomic-embed-text)'],
  ] as const)('a %s search with meaning %j reads as its line', (search, m, line) => {
    expect(searchKind(listOf([], { search, meaning: m }))).toBe(line);
  });

  it('reads the meaning search state and drops one it does not know', () => {
    const read = (m: unknown) => readKnowledgeList({ folders: [], meaning: m })?.meaning;
    expect(read({ state: 'embedding', model: 'm', label: 'OpenAI', embedded: 50, total: 40, reason: ' ' })).toEqual(meaning({ state: 'embedding', model: 'm', label: 'OpenAI', embedded: 40, total: 40 }));
    expect(read({ state: 'dreaming' })).toBeNull();
    expect(read('on')).toBeNull();
  });

  it('reads progress and search results', () => {
    expect(readProgress({ folder: '/a', done: 12, total: 10 })).toEqual({ folder: '/a', done: 10, total: 10 });
    expect(readProgress({ done: 1, total: 2 })).toBeNull();
    expect(readSearchResults({ results: [{ path: '/a/n.md', folder: '/a', lineStart: 3, lineEnd: 9, score: 1.5, text: 'hello' }, { text: 'no path' }, null] })).toEqual([
      { path: '/a/n.md', folder: '/a', lineStart: 3, lineEnd: 9, page: null, score: 1.5, text: 'hello' },
    ]);
    expect(readSearchResults('nonsense')).toEqual([]);
  });

  it.each([
    [{ path: '/a/notes/plan.md', folder: '/a', lineStart: 12, lineEnd: 30, page: null }, 'notes/plan.md:12-30'],
    [{ path: '/a/one.txt', folder: '/a/', lineStart: 4, lineEnd: 4, page: null }, 'one.txt:4'],
    [{ path: '/a/r.pdf', folder: '/a', lineStart: 0, lineEnd: 0, page: 3 }, 'r.pdf page 3'],
    [{ path: '/a/minutes.DOCX', folder: '/a', lineStart: 250, lineEnd: 302, page: null }, 'minutes.DOCX paragraphs 250-302'],
    [{ path: '/a/plan.odt', folder: '/a', lineStart: 2, lineEnd: 2, page: null }, 'plan.odt paragraph 2'],
    [{ path: '/elsewhere/x.md', folder: '/a', lineStart: 0, lineEnd: 0, page: null }, '/elsewhere/x.md'],
    [{ path: '/ab/x.md', folder: '/a', lineStart: 1, lineEnd: 2, page: null }, '/ab/x.md:1-2'],
  ])('a result at %j reads %s', (result, text) => {
    expect(resultLocation(result)).toBe(text);
  });

  it.each([
    ['file:///home/ann/notes/plan.md#L12', { path: '/home/ann/notes/plan.md', line: 12, page: null }],
    ['file:///home/ann/r.pdf#page=3', { path: '/home/ann/r.pdf', line: null, page: 3 }],
    ['file://localhost/home/ann/with%20space.md', { path: '/home/ann/with space.md', line: null, page: null }],
    ['FILE:///x/%C3%A9t%C3%A9.md#L2-L5', { path: '/x/été.md', line: 2, page: null }],
    ['file://otherhost/share/x.md', null],
    ['file:///bad%ZZ', null],
    ['file:///nul%00byte', null],
    ['https://example.org/x.md', null],
    ['/home/ann/notes/plan.md', null],
  ])('the link %s names %j', (link, target) => {
    expect(fileLinkTarget(link)).toEqual(target);
  });

  it('sends patterns only when some were typed, as a list', () => {
    expect(addFolderArgs(' /home/ann/notes ', '', '  ')).toEqual({ path: '/home/ann/notes' });
    expect(addFolderArgs('/a', '*.md, docs/**  *.txt', 'drafts/**,*.tmp,*.tmp')).toEqual({ path: '/a', include: ['*.md', 'docs/**', '*.txt'], exclude: ['drafts/**', '*.tmp'] });
  });

  it('keeps a progress event that overtook its list, and none for a folder that is done', () => {
    const event = { folder: '/a', done: 2, total: 5 };
    expect(withProgress(new Map(), event, null).get('/a')).toEqual(event);
    expect(withProgress(new Map(), event, listOf([])).get('/a')).toEqual(event);
    expect(withProgress(new Map(), event, listOf([folder({ path: '/a', state: 'indexing' })])).get('/a')).toEqual(event);
    expect(withProgress(new Map(), event, listOf([folder({ path: '/a', state: 'ready' })])).size).toBe(0);
  });
});

type Answer = (args: unknown) => unknown;
let answers: Record<string, Answer>;
let invoke: ReturnType<typeof vi.fn>;
let listeners: Map<string, Set<(payload: unknown) => void>>;

const emit = (event: string, payload: unknown) => act(() => listeners.get(event)?.forEach((l) => l(payload)));
const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T | null;
const $$ = (selector: string) => [...document.querySelectorAll(selector)];
const calls = (channel: string) => invoke.mock.calls.filter(([c]) => c === channel).map(([, a]) => a);
const entry = (path: string) => $(`.knowledge-folder[data-folder="${path}"]`);
async function draw(view: VNode) {
  await act(() => render(view, document.body));
}
async function click(element: Element | null) {
  expect(element).not.toBeNull();
  await act(() => {
    (element as HTMLElement).click();
  });
}
async function type(selector: string, value: string) {
  const input = $<HTMLInputElement>(selector)!;
  await act(() => {
    input.value = value;
    input.dispatchEvent(new Event('input'));
  });
}

beforeEach(() => {
  answers = { 'knowledge:list': () => listOf([]) };
  listeners = new Map();
  invoke = vi.fn(async (channel: string, args?: unknown) => {
    const answer = answers[channel];
    return answer ? answer(args) : null;
  });
  installBridge(invoke, (event, callback) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)!.add(callback);
    return () => listeners.get(event)!.delete(callback);
  });
  delete document.documentElement.dataset.shell;
});

afterEach(async () => {
  await act(() => render(null, document.body));
  document.body.innerHTML = '';
});

describe('Settings → Knowledge', () => {
  it('says there are no folders yet, which search is in use, and offers no pause', async () => {
    await draw(<KnowledgeSettings />);
    await vi.waitFor(() => expect($('.knowledge-empty')).not.toBeNull());
    expect($('.knowledge-search-kind')?.textContent).toBe('Word search (no meaning search: your provider offers no embeddings)');
    expect($('.knowledge-watching')).toBeNull();
    expect($('.knowledge-pause')).toBeNull();
    expect($('.knowledge-try')).toBeNull();
  });

  it('names the embeddings model of a provider that offers embeddings, and asks for the line again once saved', async () => {
    settingsStore.load({ ...initialSettings(), defaultProvider: 'anthropic' });
    await draw(<KnowledgeSettings />);
    await vi.waitFor(() => expect($('.knowledge-empty')).not.toBeNull());
    expect($('#knowledge-embeddings-model')).toBeNull();
    await act(() => settingsStore.update({ defaultProvider: 'local', providerEmbeddingModels: { openai: 'text-embedding-3-large' } }));
    const field = $<HTMLInputElement>('#knowledge-embeddings-model')!;
    expect(field.placeholder).toBe('Name one your local server offers, e.g. nomic-embed-text');
    const listed = calls('knowledge:list').length;
    await type('#knowledge-embeddings-model', ' nomic-embed-text ');
    await act(() => {
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    });
    // The whole map goes, the other provider's entry kept.
    expect(calls('settings:save')).toEqual([{ providerEmbeddingModels: { openai: 'text-embedding-3-large', local: 'nomic-embed-text' } }]);
    await vi.waitFor(() => expect(calls('knowledge:list').length).toBe(listed + 1));
    await act(() => settingsStore.update({ defaultProvider: 'openai' }));
    expect($<HTMLInputElement>('#knowledge-embeddings-model')!.value).toBe('text-embedding-3-large');
    expect($<HTMLInputElement>('#knowledge-embeddings-model')!.placeholder).toBe('text-embedding-3-small');
  });

  it('shows a refused or unreadable list as text, never an empty section', async () => {
    answers['knowledge:list'] = () => Promise.reject('unknown command: knowledge_list');
    await draw(<KnowledgeSettings />);
    await vi.waitFor(() => expect($('.form-error')?.textContent).toBe('unknown command: knowledge_list'));
    await act(() => render(null, document.body));
    answers['knowledge:list'] = () => ({ folders: 'none' });
    await draw(<KnowledgeSettings />);
    await vi.waitFor(() => expect($('.form-error')?.textContent).toContain('the backend gave an answer the page does not understand'));
  });

  it('follows indexing: the bar fills with the progress events and goes once the folder is ready', async () => {
    const now = Date.now();
    answers['knowledge:list'] = () => listOf([folder({ state: 'indexing', files: 0, passages: 0, bytes: 0 })]);
    await draw(<KnowledgeSettings />);
    await vi.waitFor(() => expect(entry('/home/ann/notes')).not.toBeNull());
    expect(entry('/home/ann/notes')!.querySelector('.knowledge-status')?.textContent).toBe('Indexing…');
    expect($('.knowledge-progress')?.hasAttribute('data-indeterminate')).toBe(true);

    await emit('knowledge:progress', { folder: '/home/ann/notes', done: 3, total: 12 });
    expect(entry('/home/ann/notes')!.querySelector('.knowledge-status')?.textContent).toBe('Indexing 3 of 12');
    const bar = $('.knowledge-progress')!;
    expect(bar.getAttribute('aria-valuenow')).toBe('3');
    expect(bar.getAttribute('aria-valuemax')).toBe('12');
    expect(bar.querySelector('i')!.getAttribute('style')).toContain('width: 25%');
    // Another folder's progress leaves this one's bar alone.
    await emit('knowledge:progress', { folder: '/elsewhere', done: 1, total: 1 });
    expect($('.knowledge-progress')!.getAttribute('aria-valuenow')).toBe('3');

    await emit('knowledge:update', listOf([folder({ updatedAt: now - 5 * 60_000 })]));
    expect($('.knowledge-progress')).toBeNull();
    expect(entry('/home/ann/notes')!.querySelector('.knowledge-status')?.textContent).toBe('Ready');
    expect(entry('/home/ann/notes')!.querySelector('.knowledge-counts')?.textContent).toBe(' · 12 files · 3.0 MB · 40 passages · updated 5m ago');
    // A late event of the finished pass brings no bar back.
    await emit('knowledge:progress', { folder: '/home/ann/notes', done: 12, total: 12 });
    expect($('.knowledge-progress')).toBeNull();
    // The next pass starts from nothing, not where the last one ended.
    await emit('knowledge:update', listOf([folder({ state: 'indexing' })]));
    expect(entry('/home/ann/notes')!.querySelector('.knowledge-status')?.textContent).toBe('Indexing…');
  });

  it('folds the errors, says how many the list leaves out, and tells of a periodic rescan', async () => {
    const errors = [
      { path: '/home/ann/notes/secret.pdf', error: 'encrypted PDF' },
      { path: '/home/ann/notes/huge.bin', error: 'larger than 20 MB' },
    ];
    answers['knowledge:list'] = () => listOf([folder({ errorCount: 25, errors, exclude: ['drafts/**'] })], { watching: 'rescan', note: 'The watch limit was reached: rescanned every few minutes.' });
    await draw(<KnowledgeSettings />);
    await vi.waitFor(() => expect($('.knowledge-errors')).not.toBeNull());
    expect($('.knowledge-errors')!.hasAttribute('open')).toBe(false);
    expect($('.knowledge-errors summary')?.textContent).toBe('25 files skipped');
    expect($$('.knowledge-errors li').map((li) => li.textContent)).toEqual([
      '/home/ann/notes/secret.pdf: encrypted PDF',
      '/home/ann/notes/huge.bin: larger than 20 MB',
      'and 23 more',
    ]);
    expect($('.knowledge-globs')?.textContent).toBe('Skipping drafts/**');
    // The backend's own sentence about the rescan stands in for the page's.
    expect($('.knowledge-watching')?.textContent).toBe('The watch limit was reached: rescanned every few minutes.');
    expect($('.knowledge-note')).toBeNull();
    await emit('knowledge:update', listOf([folder()], { watching: 'rescan' }));
    expect($('.knowledge-watching')?.textContent).toContain('periodic rescan');
    await emit('knowledge:update', listOf([folder()], { note: 'Meaning search is warming up.' }));
    expect($('.knowledge-watching')).toBeNull();
    expect($('.knowledge-note')?.textContent).toBe('Meaning search is warming up.');
  });

  it('pauses and resumes, showing the state the answer brings', async () => {
    answers['knowledge:list'] = () => listOf([folder()]);
    answers['knowledge:pause'] = () => listOf([folder({ state: 'paused' })], { paused: true });
    answers['knowledge:resume'] = () => listOf([folder()]);
    await draw(<KnowledgeSettings />);
    await vi.waitFor(() => expect($('.knowledge-pause')?.textContent).toBe('Pause'));
    await click($('.knowledge-pause'));
    await vi.waitFor(() => expect($('.knowledge-pause')?.textContent).toBe('Resume'));
    expect(calls('knowledge:pause')).toEqual([undefined]);
    expect($('.knowledge-paused')).not.toBeNull();
    expect(entry('/home/ann/notes')!.querySelector('.knowledge-status')?.textContent).toBe('Paused');
    await click($('.knowledge-pause'));
    await vi.waitFor(() => expect($('.knowledge-pause')?.textContent).toBe('Pause'));
    expect(calls('knowledge:resume')).toEqual([undefined]);
    expect($('.knowledge-paused')).toBeNull();
  });

  it('adds a folder with its patterns, keeps a refused one in the field with the backend’s words, and removes one', async () => {
    answers['knowledge:addFolder'] = (args) => {
      const path = (args as { path: string }).path;
      if (path === '/home/ann') return Promise.reject('/home/ann holds the indexed folder /home/ann/notes');
      return listOf([folder(), folder({ path, state: 'indexing', include: ['*.md'] })]);
    };
    answers['knowledge:list'] = () => listOf([folder()]);
    answers['knowledge:removeFolder'] = () => listOf([folder({ path: '/home/ann/papers' })]);
    await draw(<KnowledgeSettings />);
    await vi.waitFor(() => expect(entry('/home/ann/notes')).not.toBeNull());

    await type('input[aria-label="Folder to index"]', '/home/ann');
    await click($('.knowledge-add .small-btn'));
    await vi.waitFor(() => expect($('.knowledge .form-error')?.textContent).toBe('/home/ann holds the indexed folder /home/ann/notes'));
    expect($<HTMLInputElement>('input[aria-label="Folder to index"]')!.value).toBe('/home/ann');

    await type('input[aria-label="Folder to index"]', '/home/ann/papers');
    await type('input[aria-label="Include patterns"]', '*.md');
    await click($('.knowledge-add .small-btn'));
    await vi.waitFor(() => expect(entry('/home/ann/papers')).not.toBeNull());
    expect(calls('knowledge:addFolder')).toEqual([{ path: '/home/ann' }, { path: '/home/ann/papers', include: ['*.md'] }]);
    expect($('.knowledge .form-error')).toBeNull();
    expect($<HTMLInputElement>('input[aria-label="Folder to index"]')!.value).toBe('');
    expect($<HTMLInputElement>('input[aria-label="Include patterns"]')!.value).toBe('');
    // The default exclusions are what the empty field shows.
    expect($<HTMLInputElement>('input[aria-label="Exclude patterns"]')!.placeholder).toBe('Also skip (.git, node_modules, build outputs and hidden folders are always skipped)');

    await click($('button[aria-label="Remove /home/ann/notes"]'));
    await vi.waitFor(() => expect(entry('/home/ann/notes')).toBeNull());
    expect(calls('knowledge:removeFolder')).toEqual([{ path: '/home/ann/notes' }]);
  });

  it('keeps an update that came while a change was under way over the change’s older answer', async () => {
    let answerPause: (value: unknown) => void = () => {};
    answers['knowledge:list'] = () => listOf([folder({ state: 'indexing' })]);
    answers['knowledge:pause'] = () => new Promise((resolve) => (answerPause = resolve));
    await draw(<KnowledgeSettings />);
    await vi.waitFor(() => expect(entry('/home/ann/notes')).not.toBeNull());
    await click($('.knowledge-pause'));
    await emit('knowledge:update', listOf([folder({ state: 'paused' })], { paused: true }));
    // Registered after the view's own handler of the answer, so it settles once the view took it.
    const taken = (invoke.mock.results.at(-1)!.value as Promise<unknown>).then(() => {});
    await act(async () => {
      answerPause(listOf([folder({ state: 'indexing' })]));
      await taken;
    });
    expect(entry('/home/ann/notes')!.getAttribute('data-state')).toBe('paused');
    expect($('.knowledge-pause')?.textContent).toBe('Resume');
  });

  it('searches from the box and shows each passage with where it is and its text', async () => {
    answers['knowledge:list'] = () => listOf([folder()]);
    answers['knowledge:search'] = () => ({
      results: [
        { path: '/home/ann/notes/plan.md', folder: '/home/ann/notes', lineStart: 12, lineEnd: 30, score: 3.2, text: 'The launch\n  moves to   March.' },
        { path: '/home/ann/notes/r.pdf', folder: '/home/ann/notes', lineStart: 0, lineEnd: 0, page: 4, score: 1.1, text: 'Budget' },
      ],
      note: 'meaning search failed (offline): words alone answered',
    });
    await draw(<KnowledgeSettings />);
    await vi.waitFor(() => expect($('.knowledge-try')).not.toBeNull());
    await type('input[aria-label="Search your knowledge folders"]', 'launch');
    await click($('.knowledge-try .small-btn'));
    await vi.waitFor(() => expect($$('.knowledge-result')).toHaveLength(2));
    expect(calls('knowledge:search')).toEqual([{ query: 'launch', limit: 5 }]);
    expect($$('.knowledge-result-text').map((e) => e.textContent)).toEqual(['The launch moves to March.', 'Budget']);
    expect($('.knowledge-search-note')?.textContent).toBe('meaning search failed (offline): words alone answered');
    // A browser tab cannot open the file: the path shows with the location.
    expect($('.knowledge-result a')).toBeNull();
    expect($$('.knowledge-result-where').map((e) => e.textContent)).toEqual([
      'plan.md:12-30 (/home/ann/notes/plan.md:12)',
      'r.pdf page 4 (/home/ann/notes/r.pdf page 4)',
    ]);

    answers['knowledge:search'] = () => Promise.reject('The query is empty once its punctuation is left out');
    await type('input[aria-label="Search your knowledge folders"]', '"');
    await click($('.knowledge-try .small-btn'));
    await vi.waitFor(() => expect($('.knowledge-try .form-error')?.textContent).toBe('The query is empty once its punctuation is left out'));
    expect($$('.knowledge-result')).toHaveLength(0);
    expect($('.knowledge-search-note')).toBeNull();
  });
});

describe('citations of local files in answers', () => {
  const answer = 'See [plan.md:12-30](file:///home/ann/notes/plan.md#L12) and [the site](https://example.org).';

  it('in a browser tab shows the path instead of a link, and keeps web links', async () => {
    await draw(<MarkdownContent content={answer} />);
    expect($$('a').map((a) => a.getAttribute('href'))).toEqual(['https://example.org/']);
    expect($('.file-ref')?.textContent).toBe('plan.md:12-30 (/home/ann/notes/plan.md:12)');
  });

  it('in the desktop window opens the file through the backend, and says why when it cannot', async () => {
    document.documentElement.dataset.shell = 'gtk';
    await draw(<MarkdownContent content={answer} />);
    const link = $<HTMLAnchorElement>('a.file-link')!;
    expect(link.textContent).toBe('plan.md:12-30');
    expect(link.getAttribute('href')).toBe('file:///home/ann/notes/plan.md');
    const clicked = new MouseEvent('click', { bubbles: true, cancelable: true });
    await act(() => {
      link.dispatchEvent(clicked);
    });
    // The web view never loads the file itself.
    expect(clicked.defaultPrevented).toBe(true);
    expect(calls('knowledge:open')).toEqual([{ path: '/home/ann/notes/plan.md' }]);

    answers['knowledge:open'] = () => Promise.reject('/etc/passwd is not in a knowledge folder');
    await draw(<MarkdownContent content="[secrets](file:///etc/passwd)" />);
    await click($('a.file-link'));
    await vi.waitFor(() => expect($('.file-link-error')?.textContent).toBe(' (/etc/passwd is not in a knowledge folder)'));
    expect(calls('knowledge:open')).toEqual([{ path: '/home/ann/notes/plan.md' }, { path: '/etc/passwd' }]);
  });
});
