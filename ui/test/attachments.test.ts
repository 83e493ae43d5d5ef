import { describe, expect, it, vi } from 'vitest';
import { createAttacher, createPreviewCache } from '../src/chat/attachments';
import { bytesToBase64 } from '../src/voice/wav';
import {
  filePathsFromUriList,
  formatSize,
  limitProblem,
  MB,
  parseAttachmentRecord,
  pastedName,
  transferAction,
  type FileLike,
  type TransferLike,
} from '../src/lib/attachments';
import { createDraftStore } from '../src/stores/draft';

const file = (name: string, size: number, type = 'text/plain', bytes?: Uint8Array): FileLike => ({
  name,
  size,
  type,
  arrayBuffer: async () => (bytes ?? new Uint8Array(Math.min(size, 64))).buffer as ArrayBuffer,
});

const record = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: `${id}.txt`, mimeType: 'text/plain', size: 10, kind: 'text', ...extra });

describe('attachment sizes and limits', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1229, '1.2 KB'],
    [10 * 1024, '10 KB'],
    [1023.6 * 1024, '1.0 MB'],
    [1.2 * MB, '1.2 MB'],
    [20 * MB, '20 MB'],
    [3 * 1024 * MB, '3.0 GB'],
  ])('%d bytes read "%s"', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  const images = (n: number) => Array.from({ length: n }, () => ({ size: 1000, image: true }));
  it.each([
    ['a file of exactly 20 MB', [], { name: 'a.bin', size: 20 * MB, image: false }, null],
    ['a file one byte over 20 MB', [], { name: 'big.mov', size: 20 * MB + 1, image: false }, 'big.mov is larger than 20 MB'],
    ['a message of exactly 50 MB', [{ size: 20 * MB, image: false }, { size: 20 * MB, image: false }], { name: 'c', size: 10 * MB, image: false }, null],
    [
      'a message one byte over 50 MB',
      [{ size: 20 * MB, image: false }, { size: 20 * MB, image: false }],
      { name: 'c.pdf', size: 10 * MB + 1, image: false },
      'c.pdf would take this message past 50 MB of attachments',
    ],
    ['the eighth image', images(7), { name: 'p.png', size: 10, image: true }, null],
    ['a ninth image', images(8), { name: 'p.png', size: 10, image: true }, 'p.png is one image too many: a message takes at most 8 images'],
    ['a text file after eight images', images(8), { name: 'n.md', size: 10, image: false }, null],
  ])('%s', (_, held, next, problem) => {
    expect(limitProblem(held, next)).toBe(problem);
  });
});

describe('attachment records and transfers', () => {
  it('reads a record, keeping only what is well formed', () => {
    expect(parseAttachmentRecord({ id: 'x', name: 'a.png', mimeType: 'image/png', size: 5, kind: 'image', width: 3, height: -1, previewBase64: 'AAAA' })).toEqual({
      id: 'x',
      name: 'a.png',
      mimeType: 'image/png',
      size: 5,
      kind: 'image',
      width: 3,
      previewBase64: 'AAAA',
    });
    expect(parseAttachmentRecord({ id: 'y', kind: 'movie', size: 'big' })).toEqual({ id: 'y', name: 'attachment', mimeType: '', size: 0, kind: 'other' });
    expect(parseAttachmentRecord({ name: 'no id' })).toBeNull();
    expect(parseAttachmentRecord('x')).toBeNull();
  });

  it('encodes bytes as base64, across the slices it builds in', () => {
    const bytes = new Uint8Array(0x8000 * 2 + 3).map((_, i) => (i * 7) & 0xff);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
    expect(bytesToBase64(new Uint8Array())).toBe('');
  });

  it.each([
    ['image.png', 'image/png', 'Pasted image.png'],
    ['', 'image/jpeg', 'Pasted image.jpg'],
    ['image.webp', 'image/webp', 'Pasted image.webp'],
    ['holiday.png', 'image/png', 'holiday.png'],
    ['image.txt', 'text/plain', 'image.txt'],
    ['', 'application/pdf', 'Pasted file'],
  ])('a pasted "%s" (%s) is named "%s"', (name, type, shown) => {
    expect(pastedName(name, type)).toBe(shown);
  });

  it.each([
    ['file:///home/ann/notes.md', ['/home/ann/notes.md']],
    ['file:///tmp/with%20space.txt\r\nfile://localhost/etc/hosts\r\n', ['/tmp/with space.txt', '/etc/hosts']],
    ['# a comment\nhttps://example.com/a.png\nfile://otherhost/share/x', []],
    ['file:///bad%ZZescape\nfile:///ok', ['/ok']],
    ['file:///nul%00byte', []],
    ['not a uri at all', []],
  ])('the uri-list %j names %j', (list, paths) => {
    expect(filePathsFromUriList(list)).toEqual(paths);
  });

  const transfer = (data: Record<string, string>, files: FileLike[] = [], items?: FileLike[]): TransferLike => ({
    files,
    items: items?.map((f) => ({ kind: 'file', getAsFile: () => f })),
    types: [...Object.keys(data), ...(files.length > 0 ? ['Files'] : [])],
    getData: (type) => data[type] ?? '',
  });
  const shot = file('image.png', 10, 'image/png');
  it.each([
    ['a screenshot paste in a browser', 'files', transfer({}, [shot]), 'web', 'paste'],
    ['a picture listed only as an item', 'files', transfer({}, [], [shot]), 'gtk', 'paste'],
    ['plain text', 'none', transfer({ 'text/plain': 'hello' }), 'web', 'paste'],
    ['spreadsheet cells with their rendering', 'none', transfer({ 'text/plain': 'a\tb' }, [shot]), 'web', 'paste'],
    ['copied files with paths, in the desktop window', 'paths', transfer({ 'text/uri-list': 'file:///a/b.txt', 'text/plain': '/a/b.txt' }, [file('b.txt', 3)]), 'gtk', 'paste'],
    ['copied files with paths, in a browser', 'files', transfer({ 'text/uri-list': 'file:///a/b.txt', 'text/plain': '/a/b.txt' }, [file('b.txt', 3)]), 'web', 'paste'],
    ['only paths, in a browser', 'paths', transfer({ 'text/uri-list': 'file:///a/b.txt' }), 'web', 'drop'],
    ['a dropped web link', 'none', transfer({ 'text/uri-list': 'https://example.com/' }), 'gtk', 'drop'],
    ['a dropped file with text beside it', 'files', transfer({ 'text/plain': 'x' }, [file('x.txt', 1)]), 'web', 'drop'],
  ] as const)('%s → %s', (_, kind, t, shell, source) => {
    expect(transferAction(t, shell, source).kind).toBe(kind);
  });
});

function setup(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}, shell = 'web') {
  const draft = createDraftStore();
  const invoke = vi.fn(async (channel: string, args?: unknown) => {
    const answer = answers[channel];
    if (!answer) throw `unexpected ${channel}`;
    return answer((args ?? {}) as Record<string, unknown>);
  });
  return { draft, invoke, attacher: createAttacher({ invoke, draft, shell: () => shell }) };
}

describe('attaching', () => {
  it('uploads a file as base64 and shows its chip pending, then ready', async () => {
    let answer!: (v: unknown) => void;
    const s = setup({ 'attachment:add': () => new Promise((r) => (answer = r)) });
    const done = s.attacher.attachFiles([file('hello.txt', 5, 'text/plain', new TextEncoder().encode('hello'))]);
    await vi.waitFor(() => expect(s.invoke).toHaveBeenCalled());
    expect(s.invoke).toHaveBeenCalledWith('attachment:add', { name: 'hello.txt', mimeType: 'text/plain', dataBase64: 'aGVsbG8=' });
    expect(s.draft.get().attachments.map((a) => [a.name, a.status])).toEqual([['hello.txt', 'pending']]);
    answer(record('h1', { name: 'hello.txt', size: 5 }));
    await done;
    expect(s.draft.get().attachments[0]).toMatchObject({ status: 'ready', record: { id: 'h1', size: 5 } });
  });

  it('refuses what breaks a limit before any upload, and still uploads the others', async () => {
    const s = setup({ 'attachment:add': (a) => record(`id-${a.name}`, { name: a.name }) });
    await s.attacher.attachFiles([file('big.iso', 20 * MB + 1, 'application/octet-stream'), file('small.txt', 4)]);
    expect(s.invoke.mock.calls.map(([, a]) => (a as { name: string }).name)).toEqual(['small.txt']);
    expect(s.draft.get().attachments.map((a) => [a.name, a.status, a.error])).toEqual([
      ['big.iso', 'error', 'big.iso is larger than 20 MB'],
      ['small.txt', 'ready', undefined],
    ]);
  });

  it('refuses a ninth image of one message, counting pictures still uploading', async () => {
    const s = setup({ 'attachment:add': () => new Promise(() => {}) });
    void s.attacher.attachFiles(Array.from({ length: 9 }, (_, i) => file(`p${i}.png`, 100, 'image/png')));
    await vi.waitFor(() => expect(s.invoke).toHaveBeenCalledTimes(8));
    expect(s.draft.get().attachments.at(-1)).toMatchObject({ name: 'p8.png', status: 'error', error: 'p8.png is one image too many: a message takes at most 8 images' });
  });

  it('names pasted pictures and shows a refusal of the backend on the chip', async () => {
    const s = setup({ 'attachment:add': () => Promise.reject('The image is corrupt: not a PNG file') });
    const { handled, done } = s.attacher.attachTransfer({ files: [file('image.png', 9, 'image/png')], types: ['Files'], getData: () => '' }, 'paste');
    expect(handled).toBe(true);
    await done;
    expect(s.draft.get().attachments[0]).toMatchObject({ name: 'Pasted image.png', status: 'error', error: 'The image is corrupt: not a PNG file' });
  });

  it('does not upload a file whose chip was removed while it was read', async () => {
    const s = setup({ 'attachment:add': () => record('r') });
    let release!: () => void;
    const slow: FileLike = { ...file('slow.txt', 3), arrayBuffer: () => new Promise((r) => (release = () => r(new ArrayBuffer(3)))) };
    const done = s.attacher.attachFiles([slow]);
    s.draft.remove(s.draft.get().attachments[0].key);
    release();
    await done;
    expect(s.invoke).not.toHaveBeenCalled();
    expect(s.draft.get().attachments).toEqual([]);
  });

  it('attaches paths through the backend and checks what it stored against the limits', async () => {
    const s = setup({ 'attachment:add_path': (a) => record(String(a.path), { name: String(a.path).slice(1), size: 30 * MB }) });
    await s.attacher.attachPaths(['/one.log']);
    await s.attacher.attachPaths(['/two.log']);
    expect(s.invoke).toHaveBeenCalledWith('attachment:add_path', { path: '/one.log' });
    expect(s.draft.get().attachments.map((a) => [a.name, a.status, a.error])).toEqual([
      ['one.log', 'error', 'one.log is larger than 20 MB'],
      ['two.log', 'error', 'two.log is larger than 20 MB'],
    ]);
  });

  it('adds what the desktop file chooser returns with the files it refused, nothing when cancelled, and its refusal as a notice', async () => {
    const chosen: unknown[][] = [[record('c1'), { name: 'secret.pdf', error: 'The PDF is encrypted' }, record('c2'), 7], []];
    const s = setup({ 'attachment:choose': () => chosen.shift() }, 'gtk');
    await s.attacher.choose();
    await s.attacher.choose();
    expect(s.draft.get().attachments.map((a) => [a.name, a.status, a.error])).toEqual([
      ['c1.txt', 'ready', undefined],
      ['secret.pdf', 'error', 'The PDF is encrypted'],
      ['c2.txt', 'ready', undefined],
      ['A chosen file', 'error', 'A chosen file could not be attached.'],
    ]);
    const refusing = setup({ 'attachment:choose': () => Promise.reject('No file chooser in this shell') });
    await refusing.attacher.choose();
    expect(refusing.draft.get()).toMatchObject({ attachments: [], notice: 'No file chooser in this shell' });
  });

  it('shows the desktop\'s reason when the screen cannot be captured', async () => {
    const s = setup({ 'attachment:screen': () => Promise.reject('No desktop session: there is no display to capture') });
    await s.attacher.attachScreen();
    expect(s.draft.get().attachments).toMatchObject([{ name: 'Screenshot', status: 'error', error: 'No desktop session: there is no display to capture' }]);
    const ok = setup({ 'attachment:screen': () => record('shot', { name: 'Screen 10-14.png', kind: 'image', mimeType: 'image/png' }) });
    await ok.attacher.attachScreen();
    expect(ok.draft.get().attachments[0]).toMatchObject({ name: 'Screen 10-14.png', status: 'ready' });
  });

  it('asks for each thumbnail once and takes a refusal as none', async () => {
    const invoke = vi.fn(async (_c: string, args?: unknown) => {
      const id = (args as { id: string }).id;
      if (id === 'gone') throw 'Unknown attachment';
      return { ...record(id), kind: 'image', previewBase64: `thumb-${id}` };
    });
    const preview = createPreviewCache(invoke);
    expect(await Promise.all([preview('a'), preview('a'), preview('gone')])).toEqual(['thumb-a', 'thumb-a', null]);
    expect(invoke.mock.calls.map(([c, a]) => [c, a])).toEqual([
      ['attachment:get', { id: 'a' }],
      ['attachment:get', { id: 'gone' }],
    ]);
  });
});

describe('a tool server\'s resource in the draft', () => {
  // Each read of a resource answers the next version; `hold` keeps answers back until released.
  function resources() {
    let version = 0;
    const held: (() => void)[] = [];
    let hold = false;
    let fail: string | null = null;
    const s = setup({
      'mcp:attachResource': ({ server, uri }) => {
        const v = ++version;
        const answer = (): unknown => (fail ? Promise.reject(fail) : record(`${String(server)}-${String(uri).split('/').pop()}-v${v}`, { name: String(uri).split('/').pop() }));
        if (!hold) return answer();
        return new Promise((resolve, reject) => held.push(() => Promise.resolve().then(answer).then(resolve, reject)));
      },
    });
    return {
      ...s,
      ids: () => s.draft.get().attachments.map((a) => [a.record?.id ?? null, a.status, a.refresh ?? null]),
      hold: (on: boolean) => (hold = on),
      release: (i: number) => held[i](),
      failWith: (why: string | null) => (fail = why),
    };
  }

  it('reads a resource again when its server says it changed, and only that resource', async () => {
    const r = resources();
    await r.attacher.attachResource('docs', 'demo://docs/a.md', 'a.md');
    await r.attacher.attachResource('docs', 'demo://docs/b.md', 'b.md');
    await r.attacher.attachResource('other', 'demo://docs/a.md', 'a.md');
    await r.attacher.refreshResource('docs', 'demo://docs/a.md');
    expect(r.ids()).toEqual([
      ['docs-a.md-v4', 'ready', 'done'],
      ['docs-b.md-v2', 'ready', null],
      ['other-a.md-v3', 'ready', null],
    ]);
    expect(r.invoke).toHaveBeenLastCalledWith('mcp:attachResource', { server: 'docs', uri: 'demo://docs/a.md' });
  });

  it('holds the message back while it reads again, and the newest read wins', async () => {
    const r = resources();
    await r.attacher.attachResource('docs', 'demo://docs/a.md', 'a.md');
    r.hold(true);
    const first = r.attacher.refreshResource('docs', 'demo://docs/a.md');
    // Pending: the input row does not send a message with a chip on its way.
    expect(r.ids()).toEqual([['docs-a.md-v1', 'pending', 'running']]);
    const second = r.attacher.refreshResource('docs', 'demo://docs/a.md');
    r.release(1);
    await second;
    r.release(0);
    await first;
    expect(r.ids()).toEqual([['docs-a.md-v3', 'ready', 'done']]);
  });

  it('says on the chip when the new content could not be read, and leaves a sent message alone', async () => {
    const r = resources();
    await r.attacher.attachResource('docs', 'demo://docs/a.md', 'a.md');
    r.failWith('resources/read failed: gone');
    await r.attacher.refreshResource('docs', 'demo://docs/a.md');
    expect(r.draft.get().attachments[0]).toMatchObject({
      status: 'error',
      record: undefined,
      error: 'a.md changed on docs and could not be read again: resources/read failed: gone',
    });
    // A failed chip is not read again; once the draft is sent (cleared) nothing is.
    const calls = r.invoke.mock.calls.length;
    await r.attacher.refreshResource('docs', 'demo://docs/a.md');
    r.draft.clear();
    await r.attacher.refreshResource('docs', 'demo://docs/a.md');
    expect(r.invoke.mock.calls.length).toBe(calls);
  });
});

describe('the draft', () => {
  it('takes a refused message back before what was typed since, without doubling chips', () => {
    const draft = createDraftStore();
    const kept = parseAttachmentRecord(record('keep'))!;
    draft.addReady(kept);
    draft.setText('typed meanwhile');
    draft.restore('Describe this', [parseAttachmentRecord(record('pic', { kind: 'image' }))!, kept]);
    expect(draft.get().text).toBe('Describe this\ntyped meanwhile');
    expect(draft.get().attachments.map((a) => [a.record?.id, a.status])).toEqual([
      ['pic', 'ready'],
      ['keep', 'ready'],
    ]);
    const empty = createDraftStore();
    empty.restore('', [kept]);
    expect(empty.get()).toMatchObject({ text: '', attachments: [{ record: { id: 'keep' } }] });
  });
});
