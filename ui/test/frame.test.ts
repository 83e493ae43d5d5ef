import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadSettingsWithRetries } from '../src/lib/settingsLoader';
import { createSettingsStore } from '../src/stores/settings';
import { createWorkflowListStore } from '../src/stores/workflows';
import { createChatStore } from '../src/stores/chat';
import { placeholderFor } from '../src/views/CommandInput';
import { miniStatus } from '../src/views/MiniBar';
import { avatarInitial } from '../src/views/ProfileControl';
import { statusOf } from '../src/views/TitleBar';

describe('settings load with retries', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('makes 11 attempts 300 ms apart, then stops trying', async () => {
    const load = vi.fn(() => Promise.reject('down'));
    const loaded = vi.fn();
    loadSettingsWithRetries(load, loaded);
    await vi.advanceTimersByTimeAsync(0);
    expect(load).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(299);
    expect(load).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(load).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(load).toHaveBeenCalledTimes(11);
    expect(loaded).not.toHaveBeenCalled();
  });

  it('stops at the first success and passes the snapshot on', async () => {
    let n = 0;
    const load = vi.fn(() => (++n < 3 ? Promise.reject('down') : Promise.resolve({ theme: 'dark' })));
    const loaded = vi.fn();
    loadSettingsWithRetries(load, loaded);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(load).toHaveBeenCalledTimes(3);
    expect(loaded).toHaveBeenCalledWith({ theme: 'dark' });
  });
});

describe('stores', () => {
  it('replace their record instead of changing it, and keep unknown settings keys', () => {
    const settings = createSettingsStore();
    const before = settings.get();
    settings.load({ theme: 'dark', apiKeysConfigured: { openai: true } });
    expect(before).toMatchObject({ loaded: false, theme: 'light' });
    expect(settings.get()).toMatchObject({ loaded: true, theme: 'dark', apiKeysConfigured: { openai: true } });

    const chat = createChatStore();
    const messages = chat.get().messages;
    chat.addUserMessage('hi');
    expect(messages).toEqual([]);
    expect(chat.get().messages[0]).toMatchObject({ role: 'user', content: 'hi' });
    expect(chat.get().messages[0].id).toMatch(/^[0-9a-f-]{36}$/);
  });

  it('workflow list: upsert replaces by id or appends; remove drops by id', () => {
    const s = createWorkflowListStore();
    s.setWorkflows([{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }]);
    s.upsert({ id: 'a', name: 'A2' });
    s.upsert({ id: 'c', name: 'C' });
    s.remove('b');
    expect(s.get().workflows).toEqual([{ id: 'a', name: 'A2' }, { id: 'c', name: 'C' }]);
  });
});

describe('frame texts', () => {
  const base = { isListening: false, transcript: '', isWakeWordActive: false, hasInteracted: true, tab: 'ask' as const };
  it.each([
    [{ isListening: true, transcript: 'open mail' }, 'open mail…'],
    [{ isListening: true }, 'Listening…'],
    [{ isWakeWordActive: true, hasInteracted: false }, "Listening for 'Hey Zarn'…"],
    [{ hasInteracted: false, tab: 'memory' as const }, 'Ask Zarn anything…'],
    [{}, 'Ask me anything…'],
    [{ tab: 'running' as const }, 'What should I do next?'],
    [{ tab: 'memory' as const }, 'Search memory…'],
    [{ tab: 'workflows' as const }, 'Find or create a workflow…'],
    [{ tab: 'settings' as const }, 'Search settings…'],
  ])('input placeholder for %j is %s', (over, text) => {
    expect(placeholderFor({ ...base, ...over })).toBe(text);
  });

  const mini = { isListening: false, transcript: '', isStreaming: false, currentThinking: '', runningCount: 0, lastMessage: null, isWakeWordActive: false };
  it.each([
    [{}, 'Ready'],
    [{ isWakeWordActive: true }, "Listening for 'Hey Zarn'…"],
    [{ lastMessage: 'x'.repeat(70), isWakeWordActive: true }, 'x'.repeat(60)],
    [{ runningCount: 1, lastMessage: 'm' }, 'Running 1 task…'],
    [{ runningCount: 3 }, 'Running 3 tasks…'],
    [{ isStreaming: true, runningCount: 3 }, 'Thinking…'],
    [{ isStreaming: true, currentThinking: 'plan' }, 'plan'],
    [{ isListening: true, isStreaming: true }, 'Listening…'],
    [{ isListening: true, transcript: 'hello' }, 'hello'],
  ])('mini bar status for %j is %s', (over, text) => {
    expect(miniStatus({ ...mini, ...over })).toBe(text);
  });

  it.each([
    [true, 0, 'thinking'],
    [true, 2, 'thinking'],
    [false, 2, 'running'],
    [false, 0, 'ready'],
  ])('status word while streaming=%s with %i running is %s', (streaming, running, word) => {
    expect(statusOf(streaming, running)).toBe(word);
  });

  it.each([
    [{ name: 'ada', email: 'a@x' }, 'A'],
    [{ email: 'bob@x' }, 'B'],
    [{ name: '', email: '' }, '?'],
    [{}, '?'],
  ])('avatar initial of %j is %s', (user, initial) => {
    expect(avatarInitial(user)).toBe(initial);
  });
});
