import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatController } from '../src/chat/controller';
import { readElicitation, readSampling } from '../src/lib/serverRequests';
import { chatStore, serverRequestStore, uiStore } from '../src/stores';
import { App } from '../src/views/App';
import { ToolServers } from '../src/views/ToolServers';
import { installBridge, silenceVoice } from './page-stubs';

type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer>;
let invoke: ReturnType<typeof vi.fn>;
let handlers: Map<string, Set<(payload: unknown) => void>>;

const emit = (event: string, payload: unknown) => act(() => handlers.get(event)?.forEach((h) => h(payload)));
const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T | null;
const $$ = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];
const settle = () => act(async () => {});
const answered = () => invoke.mock.calls.filter(([c]) => c === 'mcp:answer').map(([, a]) => a);
const button = (card: Element, label: string) => [...card.querySelectorAll('button')].find((b) => b.textContent?.trim() === label)!;
const setInput = (el: HTMLInputElement | HTMLSelectElement, value: string) =>
  act(() => {
    el.value = value;
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });

const ELICIT = {
  id: 'e1',
  server: 'everything',
  message: 'Please provide inputs for the following fields:',
  schema: {
    type: 'object',
    properties: {
      name: { type: 'string', title: 'Name' },
      email: { type: 'string', format: 'email', title: 'Email' },
      age: { type: 'integer', title: 'Age', minimum: 1, maximum: 100, default: 42 },
      check: { type: 'boolean', title: 'Agree' },
      friend: { type: 'string', title: 'Friend', enum: ['Monica', 'Joey'], default: 'Monica' },
      tools: { type: 'array', title: 'Tools', minItems: 1, items: { enum: ['Guitar', 'Piano'] }, default: ['Guitar'] },
    },
    required: ['name'],
  },
};

const SAMPLE = {
  id: 's1',
  server: 'everything',
  // As the backend shows a request: each message's content as a list, a picture by its type only.
  messages: [{ role: 'user', content: [{ type: 'text', text: `Resource context: ${'long '.repeat(200)}end` }, { type: 'image', mimeType: 'image/png' }] }],
  systemPrompt: 'You are a helpful test server.',
  maxTokens: 100,
  provider: 'openai',
  model: 'gpt-test',
};

beforeEach(async () => {
  answers = { 'settings:load': () => ({ onboardingDone: true }) };
  invoke = vi.fn(async (channel: string, args?: unknown) => {
    const answer = answers[channel];
    return answer ? answer((args ?? {}) as Record<string, unknown>) : null;
  });
  handlers = new Map();
  installBridge(invoke, (event, handler) => {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event)!.add(handler);
    return () => handlers.get(event)!.delete(handler);
  });
  silenceVoice();
  const noop = () => {};
  const controller = { sendMessage: noop, stop: noop, handleEvent: noop, handlePlan: noop, answerApproval: async () => {} } as unknown as ChatController;
  await act(() => render(<App controller={controller} />, document.body));
});

afterEach(async () => {
  await act(() => render(null, document.body));
  for (const r of serverRequestStore.get().pending) serverRequestStore.close(r.id);
  chatStore.clearApprovals();
  uiStore.setTab('ask');
});

describe('a server asking the user (elicitation)', () => {
  it('builds its form with defaults, checks it before sending, and answers with typed values', async () => {
    uiStore.setTab('settings');
    await emit('mcp:elicitation', ELICIT);
    // The question brings the conversation into view, and its card takes the keys.
    expect(uiStore.get().tab).toBe('ask');
    const card = $('.elicit-card[data-request="e1"]')!;
    expect(document.activeElement).toBe(card);
    expect(card.textContent).toContain('everything asks you');
    expect(card.textContent).toContain('Please provide inputs for the following fields:');
    expect($<HTMLInputElement>('[data-field="age"] input')!.value).toBe('42');
    expect($<HTMLInputElement>('[data-field="email"] input')!.type).toBe('email');
    expect($<HTMLSelectElement>('[data-field="friend"] select')!.value).toBe('Monica');
    expect($$('[data-field="tools"] input:checked').map((i) => (i as HTMLInputElement).value)).toEqual(['Guitar']);
    expect($$('.elicit-card .required-mark')).toHaveLength(1);

    // Accepting with a missing name and a wrong email sends nothing and says why, at the fields.
    await setInput($<HTMLInputElement>('[data-field="email"] input')!, 'ann@');
    await act(() => button(card, 'Accept').click());
    expect(answered()).toEqual([]);
    expect($('[data-field="name"] .field-error')?.textContent).toBe('Required.');
    expect($('[data-field="email"] .field-error')?.textContent).toBe('Enter an email address, like name@example.com.');
    expect(document.activeElement).toBe($('[data-field="name"] input'));

    await setInput($<HTMLInputElement>('[data-field="name"] input')!, 'Ann');
    await setInput($<HTMLInputElement>('[data-field="email"] input')!, 'ann@example.com');
    await setInput($<HTMLInputElement>('[data-field="age"] input')!, '7');
    await act(() => $<HTMLInputElement>('[data-field="check"] input')!.click());
    await act(() => $<HTMLInputElement>('[data-field="tools"] input[value="Piano"]')!.click());
    await act(() => button(card, 'Accept').click());
    await settle();
    expect(answered()).toEqual([
      { id: 'e1', action: 'accept', content: { name: 'Ann', email: 'ann@example.com', age: 7, check: true, friend: 'Monica', tools: ['Guitar', 'Piano'] } },
    ]);
    expect($('.elicit-card')).toBeNull();
  });

  it('keeps the card with the backend\'s reason when it refuses the answer', async () => {
    answers['mcp:answer'] = () => Promise.reject('name: must be at least 3 characters');
    await emit('mcp:elicitation', ELICIT);
    await setInput($<HTMLInputElement>('[data-field="name"] input')!, 'Al');
    await act(() => button($('.elicit-card')!, 'Accept').click());
    await vi.waitFor(() => expect($('.elicit-card [role="alert"]')?.textContent).toBe('name: must be at least 3 characters'));
    expect($<HTMLInputElement>('[data-field="name"] input')!.value).toBe('Al');
  });

  it('declines, cancels with Esc, and drops a card the server withdrew; several wait at once', async () => {
    await emit('mcp:elicitation', ELICIT);
    await emit('mcp:elicitation', { ...ELICIT, id: 'e2' });
    await emit('mcp:elicitation', { ...ELICIT, id: 'e3' });
    // The same request twice is one card.
    await emit('mcp:elicitation', { ...ELICIT, id: 'e3' });
    expect($$('.elicit-card').map((c) => c.dataset.request)).toEqual(['e1', 'e2', 'e3']);
    await act(() => button($('[data-request="e1"]')!, 'Decline').click());
    await settle();
    const field = $<HTMLInputElement>('[data-request="e2"] input')!;
    await act(() => void field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })));
    await settle();
    expect(answered()).toEqual([
      { id: 'e1', action: 'decline' },
      { id: 'e2', action: 'cancel' },
    ]);
    await emit('mcp:request_closed', { id: 'e3', reason: 'cancelled' });
    expect($$('.elicit-card')).toEqual([]);
    expect(answered()).toHaveLength(2);
  });
});

describe('a server asking the model (sampling)', () => {
  it('shows what would be sent and to whom, folded when long, and answers Allow', async () => {
    await emit('mcp:sampling', SAMPLE);
    const card = $('.sampling-card[data-request="s1"]')!;
    expect(card.getAttribute('aria-label')).toBe('everything asks the model to answer');
    expect(card.textContent).toContain('You are a helpful test server.');
    expect(card.textContent).toContain('100 tokens');
    expect(card.textContent).toContain('OpenAI (GPT-4o) · gpt-test');
    expect(card.textContent).toContain('[a picture (image/png)]');
    // The long message shows its start; the rest unfolds on asking.
    expect(card.textContent).not.toContain('end');
    await act(() => card.querySelector<HTMLButtonElement>('.sampling-more')!.click());
    expect(card.textContent).toContain('long end');
    // Allowed, the card waits while the model answers.
    let release = () => {};
    answers['mcp:answer'] = () => new Promise<void>((resolve) => (release = resolve));
    await act(() => button(card, 'Allow').click());
    expect(answered()).toEqual([{ id: 's1', action: 'accept' }]);
    expect(card.querySelector('[role="status"]')?.textContent).toBe('The model is answering…');
    expect(button(card, 'Deny').disabled).toBe(true);
    await act(async () => release());
    await vi.waitFor(() => expect($('.sampling-card')).toBeNull());
  });

  it('denies with Deny or Esc, and shows a server\'s text as text', async () => {
    await emit('mcp:sampling', { ...SAMPLE, messages: [{ role: 'user', content: { type: 'text', text: '<img src=x onerror=alert(1)>\u202Eevil' } }] });
    await emit('mcp:sampling', { ...SAMPLE, id: 's2' });
    const first = $('[data-request="s1"]')!;
    expect(first.querySelector('img')).toBeNull();
    expect(first.textContent).toContain('<img src=x onerror=alert(1)>⟨U+202E⟩evil');
    await act(() => void first.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })));
    await settle();
    await act(() => button($('[data-request="s2"]')!, 'Deny').click());
    await settle();
    expect(answered()).toEqual([
      { id: 's1', action: 'decline' },
      { id: 's2', action: 'decline' },
    ]);
  });

  it('reads only requests that name an id and a server', () => {
    expect(readSampling({ server: 'x' })).toBeNull();
    expect(readElicitation({ id: 'a' })).toBeNull();
    expect(readSampling({ id: 'a', server: 'x', messages: [{ role: 'assistant', content: { type: 'audio', data: 'AA', mimeType: 'audio/wav' } }, null] })).toMatchObject({
      messages: [{ role: 'assistant', content: [{ type: 'audio', mimeType: 'audio/wav', data: 'AA' }] }],
      systemPrompt: null,
      maxTokens: null,
    });
  });
});

it('turns sampling off for one server from the tool servers\' settings', async () => {
  await act(() => render(null, document.body));
  answers['mcp:list'] = () => ({ configFile: '/h/.zarn/mcp.json', servers: [{ name: 'everything', status: 'ready', sampling: true }, { name: 'quiet', status: 'ready', sampling: false }] });
  await act(() => render(<ToolServers />, document.body));
  await settle();
  const switchOf = (name: string) => $<HTMLButtonElement>(`[aria-label="Let ${name} ask the model (sampling)"]`)!;
  expect([switchOf('everything').getAttribute('aria-checked'), switchOf('quiet').getAttribute('aria-checked')]).toEqual(['true', 'false']);
  await act(() => switchOf('everything').click());
  expect(invoke).toHaveBeenCalledWith('mcp:setSampling', { server: 'everything', enabled: false });
  // The change shows once the backend reports it.
  await emit('mcp:update', { name: 'everything', status: 'ready', sampling: false });
  expect(switchOf('everything').getAttribute('aria-checked')).toBe('false');
});
