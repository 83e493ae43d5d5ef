import { render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settingsStore } from '../src/stores';
import { initialSettings } from '../src/stores/settings';
import { HistoryView } from '../src/views/HistoryView';
import { SettingsTab } from '../src/views/SettingsTab';
import { installBridge } from './page-stubs';

type Answer = (args: unknown) => unknown;
let answers: Record<string, Answer>;
let listeners: Map<string, Set<(payload: unknown) => void>>;

beforeEach(() => {
  answers = {
    'settings:load': () => ({}),
    'memory:getFacts': () => ({ facts: [] }),
    'history:list': () => ({ conversations: [] }),
    'history:status': () => ({ state: 'ok', reason: '' }),
  };
  listeners = new Map();
  const invoke = vi.fn(async (channel: string, args?: unknown) => {
    const answer = answers[channel];
    return answer ? answer(args) : null;
  });
  installBridge(invoke, (event, callback) => {
    const set = listeners.get(event) ?? new Set();
    set.add(callback);
    listeners.set(event, set);
    return () => set.delete(callback);
  });
  settingsStore.load({ ...initialSettings(), apiKeysConfigured: {} });
});

afterEach(async () => {
  await act(() => render(null, document.body));
  document.body.innerHTML = '';
});

async function draw(view: VNode) {
  await act(() => render(view, document.body));
}
async function emit(event: string, payload: unknown) {
  await act(() => listeners.get(event)?.forEach((callback) => callback(payload)));
}
const notice = () => document.querySelector('.history-notice')?.textContent ?? null;

describe('history status notice', () => {
  it.each([
    ['history view', <HistoryView />],
    ['settings', <SettingsTab />],
  ])('the %s says when recording fails, with the reason, and clears when it works again', async (_, view) => {
    answers['history:status'] = () => ({ state: 'notRecording', reason: 'attempt to write a readonly database' });
    await draw(view);
    await vi.waitFor(() =>
      expect(notice()).toBe('New messages are not being saved to the history (attempt to write a readonly database).'),
    );
    await emit('history:status', { state: 'ok', reason: '' });
    expect(notice()).toBeNull();
    await emit('history:status', { state: 'unavailable', reason: 'another program kept the history database locked' });
    expect(notice()).toBe(
      'History is unavailable (another program kept the history database locked). Conversations are not saved until Zarn Vezu is started again.',
    );
  });
});

describe('history search', () => {
  it('shows the reason a search was refused, and the field takes no more than the backend accepts', async () => {
    answers['history:list'] = (args) => {
      const query = (args as { query?: string }).query;
      return query ? Promise.reject('The search is too long: at most 512 characters.') : { conversations: [] };
    };
    await draw(<HistoryView />);
    const field = document.querySelector<HTMLInputElement>('input[aria-label="Search conversations"]')!;
    expect(field.maxLength).toBe(512);
    await act(() => {
      field.value = 'x'.repeat(40);
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await vi.waitFor(() =>
      expect(document.querySelector('[role="alert"]')?.textContent).toBe('The search is too long: at most 512 characters.'),
    );
    expect(document.querySelector('.history-empty:not([role])')).toBeNull();
  });
});
