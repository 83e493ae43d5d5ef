import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { planPromptInsertion, readPromptListing } from '../src/lib/serverPrompts';
import { filterSlashItems, serverPromptItems } from '../src/lib/slash';
import { chatStore, draftStore, serverFeatureStore, uiStore } from '../src/stores';
import { CommandInput } from '../src/views/CommandInput';
import { installBridge, silenceVoice } from './page-stubs';

const text = (t: string) => ({ type: 'text', text: t });

describe('what a prompt answers', () => {
  it('puts the user\'s last turn into the input and the turns before it into the conversation', () => {
    expect(planPromptInsertion({ messages: [{ role: 'user', content: text("What's weather in Paris?") }] })).toEqual({
      earlier: [],
      draft: { role: 'user', text: "What's weather in Paris?", files: [], links: [] },
    });
    const plan = planPromptInsertion({
      messages: [
        { role: 'user', content: text('Hello') },
        { role: 'assistant', content: text('Hi, how can I help?') },
        { role: 'system', content: text('not a role a prompt has') },
        { role: 'user', content: text('Look at this') },
        { role: 'user', content: { type: 'image', data: 'iVBORw0=', mimeType: 'image/png' } },
        { role: 'user', content: { type: 'resource', resource: { uri: 'demo://docs/notes%20one.md', mimeType: 'text/markdown', text: 'é' } } },
        { role: 'user', content: { type: 'resource', resource: { uri: 'demo://bin/', blob: 'AAE=' } } },
        { role: 'user', content: { type: 'resource_link', uri: 'demo://docs/b.md', name: 'b.md' } },
        { role: 'user', content: { type: 'video', data: 'x' } },
      ],
    });
    expect(plan.earlier.map((t) => [t.role, t.text])).toEqual([
      ['user', 'Hello'],
      ['assistant', 'Hi, how can I help?'],
    ]);
    expect(plan.draft).toEqual({
      role: 'user',
      text: 'Look at this\n\n[content of type video that cannot be shown]',
      files: [
        { name: 'Image 1.png', mimeType: 'image/png', dataBase64: 'iVBORw0=' },
        // A text resource is attached as the file it names, its text in UTF-8.
        { name: 'notes one.md', mimeType: 'text/markdown', dataBase64: 'w6k=' },
        { name: 'Resource 1', mimeType: 'application/octet-stream', dataBase64: 'AAE=' },
      ],
      links: [{ uri: 'demo://docs/b.md', name: 'b.md' }],
    });
  });

  it('leaves the input alone when the prompt ends with an answer, and reads nonsense as nothing', () => {
    const plan = planPromptInsertion({ messages: [{ role: 'user', content: text('Q') }, { role: 'assistant', content: text('A') }] });
    expect(plan.draft).toBeNull();
    expect(plan.earlier.map((t) => t.text)).toEqual(['Q', 'A']);
    expect(planPromptInsertion(null)).toEqual({ earlier: [], draft: null });
    expect(planPromptInsertion({ messages: [null, 'x', { role: 'user' }] })).toEqual({ earlier: [], draft: { role: 'user', text: '', files: [], links: [] } });
  });

  it('names the entries "/<server>:<prompt>", described by the prompt', () => {
    const prompts = readPromptListing({
      prompts: [
        { name: 'args-prompt', title: 'Arguments Prompt', description: 'A prompt with two arguments', arguments: [{ name: 'city', required: true }, { name: 'state' }, { title: 'no name' }] },
        { name: 'simple', title: 'Simple' },
        { name: 'bare' },
        { title: 'no name' },
      ],
    });
    expect(prompts[0].arguments).toEqual([
      { name: 'city', title: null, description: null, required: true },
      { name: 'state', title: null, description: null, required: false },
    ]);
    const items = serverPromptItems([{ server: 'everything', prompts }]);
    expect(items.map((i) => [i.name, i.description])).toEqual([
      ['everything:args-prompt', 'A prompt with two arguments'],
      ['everything:simple', 'Simple'],
      ['everything:bare', 'Prompt of everything'],
    ]);
    expect(filterSlashItems(items, 'everything:a').map((i) => i.name)).toEqual(['everything:args-prompt']);
  });
});

type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer>;
let invoke: ReturnType<typeof vi.fn>;
let sendMessage: Mock<(text: string) => void>;
const noop = () => {};
const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T | null;
const $$ = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];
const settle = () => act(async () => {});
const press = (target: Element, key: string) => act(() => void target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })));

const PROMPTS = {
  prompts: [
    { name: 'args-prompt', description: 'A prompt with two arguments', arguments: [{ name: 'city', description: 'Name of the city', required: true }, { name: 'state' }] },
    { name: 'chat', description: 'A conversation to go on with', arguments: [] },
  ],
};

beforeEach(async () => {
  answers = {
    'workflow:list': () => [],
    'mcp:list': () => ({ servers: [{ name: 'everything', status: 'ready', prompts: true, promptsRevision: 1 }, { name: 'tools-only', status: 'ready' }] }),
    'mcp:listPrompts': () => PROMPTS,
    'mcp:getPrompt': ({ name, arguments: args }) => {
      if (name === 'args-prompt') {
        const a = args as Record<string, string>;
        return { messages: [{ role: 'user', content: text(`What's weather in ${a.city}${a.state ? `, ${a.state}` : ''}?`) }] };
      }
      return {
        messages: [
          { role: 'user', content: text('Here is a picture') },
          { role: 'user', content: { type: 'image', data: 'iVBORw0=', mimeType: 'image/png' } },
          { role: 'assistant', content: text('A cat.') },
          { role: 'user', content: text('Describe it again') },
          { role: 'user', content: { type: 'image', data: 'R0lGOA==', mimeType: 'image/gif' } },
        ],
      };
    },
    'attachment:add': ({ name, mimeType }) => ({ id: `id-${String(name)}`, name, mimeType, size: 5, kind: 'image' }),
  };
  invoke = vi.fn(async (channel: string, args?: unknown) => {
    const answer = answers[channel];
    return answer ? answer((args ?? {}) as Record<string, unknown>) : null;
  });
  installBridge(invoke);
  silenceVoice();
  document.documentElement.dataset.shell = 'web';
  sendMessage = vi.fn();
  await act(() => render(<CommandInput sendMessage={sendMessage} stop={noop} />, document.body));
});

afterEach(async () => {
  await act(() => render(null, document.body));
  document.body.innerHTML = '';
  draftStore.clear();
  chatStore.replaceConversation(null, []);
  answers['mcp:list'] = () => ({ servers: [] });
  await serverFeatureStore.refresh();
});

async function type(value: string) {
  await act(() => draftStore.setText(value));
  // The servers and their prompts are asked for as the menu opens.
  await vi.waitFor(() => expect($$('.slash-item').length).toBeGreaterThan(0));
  await settle();
}

describe('a server\'s prompt in the slash menu', () => {
  it('asks for its arguments in a form, then puts what it answers into the input', async () => {
    await type('/everything');
    expect($$('.slash-item .slash-name').map((e) => e.textContent)).toEqual(['/everything:args-prompt', '/everything:chat']);
    expect($('.slash-item .slash-description')?.textContent).toBe('A prompt with two arguments');
    await press($('.palette-query')!, 'Enter');
    // The menu gives way to the form, its first field has the keys, the required one is marked.
    expect($('.slash-menu')).toBeNull();
    const form = $<HTMLFormElement>('form.prompt-form')!;
    const [city, state] = $$('form.prompt-form input') as HTMLInputElement[];
    expect(document.activeElement).toBe(city);
    expect([city.getAttribute('aria-required'), state.getAttribute('aria-required')]).toEqual(['true', 'false']);
    expect($$('form.prompt-form .required-mark')).toHaveLength(1);
    expect(form.textContent).toContain('Name of the city');

    // Enter with the required field empty fetches nothing and says what is missing.
    await act(() => void form.dispatchEvent(new Event('submit', { cancelable: true })));
    expect(city.getAttribute('aria-invalid')).toBe('true');
    expect(form.querySelector('.field-error')?.textContent).toBe('Required.');
    expect(invoke).not.toHaveBeenCalledWith('mcp:getPrompt', expect.anything());

    city.value = 'Paris';
    await act(() => void city.dispatchEvent(new Event('input', { bubbles: true })));
    await act(() => void form.dispatchEvent(new Event('submit', { cancelable: true })));
    await settle();
    // An argument left empty is not sent at all.
    expect(invoke).toHaveBeenCalledWith('mcp:getPrompt', { server: 'everything', name: 'args-prompt', arguments: { city: 'Paris' } });
    expect(draftStore.get().text).toBe("What's weather in Paris?");
    expect($('form.prompt-form')).toBeNull();
    expect($('.slash-note')).toBeNull();
    expect(chatStore.get().messages).toEqual([]);
  });

  it('closes the form with Escape, keeping what was typed, and never sends the "/…" meanwhile', async () => {
    await type('/everything:args');
    await press($('.palette-query')!, 'Enter');
    // Enter back in the input row goes to the form; Escape there closes it.
    $<HTMLTextAreaElement>('.palette-query')!.focus();
    await press($('.palette-query')!, 'Enter');
    expect(sendMessage).not.toHaveBeenCalled();
    expect(document.activeElement).toBe($('form.prompt-form input'));
    await press($('.palette-query')!, 'Escape');
    expect($('form.prompt-form')).toBeNull();
    await type('/everything:arg');
    await press($('.palette-query')!, 'Enter');
    await press($('form.prompt-form input')!, 'Escape');
    expect($('form.prompt-form')).toBeNull();
    expect(draftStore.get().text).toBe('/everything:arg');
    expect(document.activeElement).toBe($('.palette-query'));
    expect(sendMessage).not.toHaveBeenCalled();
    expect(invoke).not.toHaveBeenCalledWith('mcp:getPrompt', expect.anything());
  });

  it('fetches a prompt without arguments at once: earlier turns join the conversation, the last fills the input', async () => {
    uiStore.setHasInteracted(false);
    await type('/everything:chat');
    await press($('.palette-query')!, 'Enter');
    await vi.waitFor(() => expect(draftStore.get().text).toBe('Describe it again'));
    await settle();
    expect(invoke).toHaveBeenCalledWith('mcp:getPrompt', { server: 'everything', name: 'chat', arguments: {} });
    // The earlier picture is stored first and goes with its message; the answer follows.
    expect(chatStore.get().messages.map((m) => [m.role, m.content, m.attachments?.map((a) => a.id)])).toEqual([
      ['user', 'Here is a picture', ['id-Image 1.png']],
      ['assistant', 'A cat.', undefined],
    ]);
    // The last turn's picture is a chip of the draft.
    expect(invoke).toHaveBeenCalledWith('attachment:add', { name: 'Image 2.gif', mimeType: 'image/gif', dataBase64: 'R0lGOA==' });
    expect(draftStore.get().attachments.map((a) => [a.status, a.name])).toEqual([['ready', 'Image 2.gif']]);
    expect($('.slash-note')?.textContent).toBe('Added 2 messages of the prompt to the conversation; yours is in the input.');
    // The conversation shows them, in place of the greeting.
    expect(uiStore.get().hasInteracted).toBe(true);
  });

  it('shows why a prompt could not be fetched in the slash note, inserting nothing', async () => {
    answers['mcp:getPrompt'] = () => Promise.reject('prompts/get failed: Invalid arguments');
    await type('/everything:chat');
    await press($('.palette-query')!, 'Enter');
    await vi.waitFor(() => expect($('.slash-note.error')?.textContent).toBe('prompts/get failed: Invalid arguments'));
    expect(draftStore.get().text).toBe('/everything:chat');
    expect(chatStore.get().messages).toEqual([]);
  });
});
