import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { expandTemplate, readResourceListing, templateVariables } from '../src/lib/serverResources';
import { draftStore, serverFeatureStore } from '../src/stores';
import { CommandInput } from '../src/views/CommandInput';
import { installBridge, silenceVoice } from './page-stubs';

describe('resource templates', () => {
  it.each<[string, Record<string, string>, string]>([
    ['demo://resource/dynamic/text/{resourceId}', { resourceId: '7' }, 'demo://resource/dynamic/text/7'],
    // Values are percent-encoded: nothing in them can add a segment, a query or a fragment.
    ['file:///notes/{name}', { name: 'a b/../c?d#e' }, 'file:///notes/a%20b%2F..%2Fc%3Fd%23e'],
    ['x://{who}', { who: "it's (ok)*!" }, 'x://it%27s%20%28ok%29%2A%21'],
    ['x://{who}', { who: 'naïve~._-' }, 'x://na%C3%AFve~._-'],
    // Several names in one expression are joined with commas; one without a value is left out.
    ['x://map/{lat,lon}', { lat: '1.5', lon: '2' }, 'x://map/1.5,2'],
    ['x://map/{lat,lon}', { lon: '2' }, 'x://map/2'],
    ['x://{a}/{a}', { a: 'z' }, 'x://z/z'],
  ])('%s with %j is %s', (template, values, uri) => {
    expect(expandTemplate(template, values)).toBe(uri);
  });

  it.each<[string, string[] | null]>([
    ['demo://x/{id}', ['id']],
    ['x://{a,b}/{a}', ['a', 'b']],
    ['x://fixed', []],
    // Operators and malformed braces are forms this page does not fill.
    ['x://{+path}', null],
    ['x://search{?q}', null],
    ['x://{a', null],
    ['x://a}', null],
    ['x://{}', null],
  ])('the parts of %s are %j', (template, names) => {
    expect(templateVariables(template)).toEqual(names);
  });

  it('reads a listing and leaves out entries without an address', () => {
    expect(
      readResourceListing({
        resources: [{ uri: 'demo://a', name: 'a.md', mimeType: 'text/markdown', size: 12 }, { name: 'no uri' }, { uri: 'demo://b', title: 'Bee' }],
        templates: [{ uriTemplate: 'demo://t/{id}', name: 'T' }, { name: 'no template' }],
      }),
    ).toEqual({
      resources: [
        { uri: 'demo://a', name: 'a.md', title: null, description: null, mimeType: 'text/markdown', size: 12 },
        { uri: 'demo://b', name: 'demo://b', title: 'Bee', description: null, mimeType: null, size: null },
      ],
      templates: [{ uriTemplate: 'demo://t/{id}', name: 'T', title: null, description: null, mimeType: null }],
    });
    expect(readResourceListing('nonsense')).toEqual({ resources: [], templates: [] });
  });
});

type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer>;
let invoke: ReturnType<typeof vi.fn>;

const server = (name: string, over: Record<string, unknown> = {}) => ({ name, status: 'ready', enabled: true, resources: true, resourcesRevision: 1, ...over });
const noop = () => {};
const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T | null;
const $$ = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];
const texts = (selector: string) => $$(selector).map((e) => e.textContent);
const settle = () => act(async () => {});

beforeEach(() => {
  answers = {
    'mcp:list': () => ({
      servers: [server('docs'), server('broken'), server('plain', { resources: false }), server('off', { enabled: false })],
    }),
    'mcp:listResources': ({ server: name }) => {
      if (name === 'broken') return Promise.reject('resources/list failed: Method not found');
      return {
        resources: [{ uri: 'demo://docs/a.md', name: 'a.md', title: 'Guide', mimeType: 'text/markdown' }],
        templates: [{ uriTemplate: 'demo://docs/text/{id}', name: 'Text by id' }],
      };
    },
    'mcp:attachResource': ({ uri }) => ({ id: 'att-1', name: String(uri).split('/').pop(), mimeType: 'text/plain', size: 40, kind: 'text' }),
  };
  invoke = vi.fn(async (channel: string, args?: unknown) => {
    const answer = answers[channel];
    return answer ? answer((args ?? {}) as Record<string, unknown>) : null;
  });
  installBridge(invoke);
  silenceVoice();
  document.documentElement.dataset.shell = 'web';
});

afterEach(async () => {
  await act(() => render(null, document.body));
  document.body.innerHTML = '';
  draftStore.clear();
  // A fresh start for the shared store: no server offers anything.
  answers['mcp:list'] = () => ({ servers: [] });
  await serverFeatureStore.refresh();
});

async function openMenu() {
  await serverFeatureStore.refresh();
  await act(() => render(<CommandInput sendMessage={noop} stop={noop} />, document.body));
  await act(() => $('button[aria-label="Attach files or resources"]')!.click());
  await settle();
}

describe('the attach menu', () => {
  it('offers "Files…" first, then each server\'s resources, and a failed listing says why', async () => {
    await openMenu();
    expect($('.attach-menu')?.getAttribute('role')).toBe('dialog');
    const items = $$('.attach-menu .attach-menu-item');
    expect(items[0].textContent).toBe('Files…');
    expect(document.activeElement).toBe(items[0]);
    // Only the servers that are on and offer resources.
    expect($$('.attach-menu-group').map((g) => g.dataset.server)).toEqual(['docs', 'broken']);
    expect(texts('[data-server="docs"] .attach-menu-item')).toEqual(['Guidetext/markdown', 'Text by id…']);
    await vi.waitFor(() => expect($('[data-server="broken"] [role="alert"]')?.textContent).toBe('resources/list failed: Method not found'));
    // Arrows move through the entries; Escape closes and gives the keys back to the button.
    await act(() => void items[0].dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true })));
    expect(document.activeElement).toBe(items[1]);
    await act(() => void items[1].dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect($('.attach-menu')).toBeNull();
    expect(document.activeElement).toBe($('button[aria-label="Attach files or resources"]'));
  });

  it('attaches a chosen resource as a chip, through the backend', async () => {
    await openMenu();
    await act(() => $('[data-uri="demo://docs/a.md"]')!.click());
    await settle();
    expect(invoke).toHaveBeenCalledWith('mcp:attachResource', { server: 'docs', uri: 'demo://docs/a.md' });
    expect($('.attach-menu')).toBeNull();
    expect(draftStore.get().attachments.map((a) => [a.status, a.name])).toEqual([['ready', 'a.md']]);
  });

  it('fills a template\'s parts in, then attaches the address they make', async () => {
    await openMenu();
    await act(() => $('[data-template="demo://docs/text/{id}"]')!.click());
    const form = $('form.attach-template')!;
    const input = form.querySelector('input')!;
    expect(document.activeElement).toBe(input);
    await act(() => void form.dispatchEvent(new Event('submit', { cancelable: true })));
    expect(form.querySelector('[role="alert"]')?.textContent).toBe('Fill in every part of the address.');
    expect(invoke).not.toHaveBeenCalledWith('mcp:attachResource', expect.anything());
    input.value = '4 2';
    await act(() => void input.dispatchEvent(new Event('input', { bubbles: true })));
    expect(form.querySelector('.attach-template-uri')?.textContent).toBe('demo://docs/text/4%202');
    await act(() => void form.dispatchEvent(new Event('submit', { cancelable: true })));
    await settle();
    expect(invoke).toHaveBeenCalledWith('mcp:attachResource', { server: 'docs', uri: 'demo://docs/text/4%202' });
    expect(draftStore.get().attachments.map((a) => a.status)).toEqual(['ready']);
  });

  it('shows a resource the backend could not attach as a failed chip', async () => {
    answers['mcp:attachResource'] = () => Promise.reject('resources/read failed: not found');
    await openMenu();
    await act(() => $('[data-uri="demo://docs/a.md"]')!.click());
    await settle();
    expect(draftStore.get().attachments.map((a) => [a.status, a.name, a.error])).toEqual([['error', 'Guide', 'resources/read failed: not found']]);
  });

  it('lists a server\'s resources again when they change, and opens the chooser directly without any', async () => {
    await openMenu();
    const listed = () => invoke.mock.calls.filter(([c, a]) => c === 'mcp:listResources' && (a as { server: string }).server === 'docs').length;
    expect(listed()).toBe(1);
    answers['mcp:listResources'] = () => ({ resources: [{ uri: 'demo://docs/new.md', name: 'new.md' }] });
    await act(() => serverFeatureStore.update(server('docs', { resourcesRevision: 2 })));
    await settle();
    expect(listed()).toBe(2);
    expect(texts('[data-server="docs"] .attach-menu-item')).toEqual(['new.md']);
    // An update that changes nothing about the resources lists nothing.
    await act(() => serverFeatureStore.update(server('docs', { resourcesRevision: 2, toolCount: 3 })));
    await settle();
    expect(listed()).toBe(2);

    // No server offers resources any more: the paperclip is the file chooser again.
    await act(() => {
      for (const name of ['docs', 'broken']) serverFeatureStore.update(server(name, { resources: false }));
    });
    const picker = $<HTMLInputElement>('input[type="file"]')!;
    const clicked = vi.spyOn(picker, 'click').mockImplementation(() => {});
    await act(() => $('button[aria-label="Attach files"]')!.click());
    expect(clicked).toHaveBeenCalledTimes(1);
  });
});
