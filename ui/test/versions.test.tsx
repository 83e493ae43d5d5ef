import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createChatController } from '../src/chat/controller';
import { createEmotionDriver } from '../src/chat/emotions';
import { treeMessages } from '../src/chat/history';
import { parseTree } from '../src/lib/tree';
import { chatStore } from '../src/stores';
import { createChatStore, type ChatMessage } from '../src/stores/chat';
import { createDraftStore } from '../src/stores/draft';
import { createEmotionStore } from '../src/stores/emotion';
import { ConversationView } from '../src/views/ConversationView';
import type { VersionControls } from '../src/views/MessageControls';
import { installBridge } from './page-stubs';

const noop = () => {};

describe('a recorded conversation on the page', () => {
  it('shows the shown branch, a run\'s turns as one answer under its first id, with author, summed usage and versions', () => {
    const tree = parseTree({
      leafId: 12,
      messages: [
        { id: 1, parentId: null, role: 'user', content: 'List my files', createdAt: 1 },
        { id: 2, parentId: 1, role: 'assistant', content: 'Old answer', provider: 'zarn-auto', model: 'auto', createdAt: 2 },
        { id: 10, parentId: 1, role: 'assistant', content: 'Let me look.', provider: 'openai', model: 'gpt-4o', createdAt: 3, usage: { inputTokens: 100, outputTokens: 5 } },
        { id: 11, parentId: 10, role: 'tool', content: 'a.txt', toolName: 'list_files', createdAt: 4 },
        { id: 12, parentId: 11, role: 'assistant', content: 'You have a.txt.', provider: 'openai', model: 'gpt-4o', createdAt: 5, usage: { inputTokens: 120, outputTokens: 7 } },
      ],
    });
    expect(treeMessages(tree)).toEqual([
      { role: 'user', content: 'List my files', timestamp: 1, recordId: '1' },
      {
        role: 'assistant',
        content: 'Let me look.\n\nYou have a.txt.',
        timestamp: 3,
        recordId: '10',
        provider: 'openai',
        model: 'gpt-4o',
        usage: { inputTokens: 220, outputTokens: 12 },
        branch: { index: 2, count: 2, ids: ['2', '10'] },
      },
    ]);
  });
});

describe('the version controls', () => {
  let controls: { [K in keyof VersionControls]: ReturnType<typeof vi.fn> };
  beforeEach(async () => {
    controls = { regenerate: vi.fn(async () => {}), editMessage: vi.fn(async () => {}), switchBranch: vi.fn(async () => {}) };
    installBridge(async () => null);
    await act(() =>
      chatStore.replaceConversation(
        'c-1',
        [
          { role: 'user', content: 'Hello', timestamp: 1, recordId: '1', branch: { index: 1, count: 2, ids: ['1', '5'] } },
          { role: 'assistant', content: 'Hi!', timestamp: 2, recordId: '2', provider: 'openai', model: 'gpt-4o', usage: { inputTokens: 10, outputTokens: 2 } },
        ],
        { inputTokens: 1010, outputTokens: 22 },
      ),
    );
    await act(() => render(<ConversationView answerApproval={noop} controls={controls as unknown as VersionControls} />, document.body));
  });
  afterEach(async () => {
    await act(() => render(null, document.body));
    chatStore.replaceConversation(null, []);
  });
  const $ = <T extends HTMLElement = HTMLElement>(s: string) => document.querySelector(s) as T | null;
  const click = (s: string) => act(() => void $(s)!.click());
  const key = (target: Element, k: string) => act(() => void target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true })));

  it('name the answer\'s author and tokens, and the conversation\'s total', () => {
    expect($('.msg-row.assistant .msg-meta')?.textContent).toBe('openai · gpt-4o · 10 in · 2 out');
    expect($('.conversation-usage')?.textContent).toBe('Tokens in this conversation: 1,010 in · 22 out');
  });

  it('show "‹ 1/2 ›" on a message with versions and switch to the other one', async () => {
    const group = $('.msg-row.user .branch-arrows')!;
    expect(group.getAttribute('aria-label')).toBe('Version 1 of 2');
    expect(group.textContent).toBe('1/2');
    expect($<HTMLButtonElement>('.msg-row.user .branch-prev')!.disabled).toBe(true);
    await click('.msg-row.user .branch-next');
    expect(controls.switchBranch).toHaveBeenCalledWith('5');
    expect($('.msg-row.assistant .branch-arrows')).toBeNull();
  });

  it('edit a message in place: Escape cancels back to the button, Save and regenerate sends the new text', async () => {
    await click('.msg-row.user .msg-edit');
    const editor = $<HTMLTextAreaElement>('.msg-editor-text')!;
    expect(document.activeElement).toBe(editor);
    expect(editor.value).toBe('Hello');
    expect($('.msg-row.user .msg-text')).toBeNull();
    await key(editor, 'Escape');
    expect($('.msg-editor')).toBeNull();
    expect(document.activeElement).toBe($('.msg-row.user .msg-edit'));

    await click('.msg-row.user .msg-edit');
    await act(() => {
      const area = $<HTMLTextAreaElement>('.msg-editor-text')!;
      area.value = 'Hello there';
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(() => void [...document.querySelectorAll<HTMLButtonElement>('.msg-editor button')].find((b) => b.textContent === 'Save and regenerate')!.click());
    expect(controls.editMessage).toHaveBeenCalledWith(chatStore.get().messages[0].id, 'Hello there', 'regenerate');
  });

  it('keep the editor and its text, with the reason, when the backend refuses', async () => {
    controls.editMessage.mockRejectedValueOnce(new Error('The message cannot be empty.'));
    await click('.msg-row.user .msg-edit');
    await act(() => void [...document.querySelectorAll<HTMLButtonElement>('.msg-editor button')].find((b) => b.textContent === 'Save')!.click());
    await act(async () => {});
    expect($('.msg-editor [role="alert"]')?.textContent).toBe('The message cannot be empty.');
    expect($<HTMLTextAreaElement>('.msg-editor-text')!.value).toBe('Hello');
  });

  it('regenerate an answer, or pick another provider from a menu the keyboard drives', async () => {
    await click('.msg-row.assistant .msg-regenerate');
    expect(controls.regenerate).toHaveBeenLastCalledWith(chatStore.get().messages[1].id, undefined);

    await click('.msg-row.assistant .regen-more');
    const items = [...document.querySelectorAll<HTMLButtonElement>('.regen-menu [role="menuitem"]')];
    expect(items.map((i) => i.dataset.provider)).toEqual(['zarn-auto', 'anthropic', 'openai', 'gemini', 'openrouter', 'local']);
    expect(document.activeElement).toBe(items[0]);
    await key(items[0], 'ArrowDown');
    expect(document.activeElement).toBe(items[1]);
    await key(items[1], 'ArrowUp');
    await key(items[0], 'ArrowUp');
    expect(document.activeElement).toBe(items[5]);
    await key(items[5], 'Escape');
    expect($('.regen-menu')).toBeNull();
    expect(document.activeElement).toBe($('.msg-row.assistant .regen-more'));

    await click('.msg-row.assistant .regen-more');
    await act(() => void document.querySelector<HTMLButtonElement>('.regen-menu [data-provider="openai"]')!.click());
    expect(controls.regenerate).toHaveBeenLastCalledWith(chatStore.get().messages[1].id, { provider: 'openai', model: 'auto' });
  });
});

describe('the chat controller with versions', () => {
  function setup(invoke: (channel: string, args?: unknown) => Promise<unknown>) {
    const chat = createChatStore();
    const controller = createChatController({
      invoke: vi.fn(invoke),
      chat,
      draft: createDraftStore(),
      emotions: createEmotionDriver(createEmotionStore()),
      settings: () => ({ voiceEnabled: false, ttsProvider: 'browser', elevenlabsVoiceId: 'v' }),
      speech: { speak: vi.fn(async () => {}), stop: vi.fn(), isSpeaking: () => false },
    });
    chat.replaceConversation('c-1', [
      { role: 'user', content: 'Hello', timestamp: 1, recordId: '1' },
      { role: 'assistant', content: 'Hi!', timestamp: 2, recordId: '2' },
      { role: 'user', content: 'More', timestamp: 3, recordId: '3' },
      { role: 'assistant', content: 'Sure.', timestamp: 4, recordId: '4' },
    ]);
    return { chat, controller };
  }
  const shown = (messages: ChatMessage[]) => messages.map((m) => `${m.role}:${m.content}`);

  it('regenerating puts the new answer in place of the old one and all after it, even when it streams before the reply', async () => {
    // The backend's first piece of the new answer arrives before its reply to the call.
    const early: { handle?: (event: unknown) => void } = {};
    const s = setup(async (channel, args) => {
      expect(channel).toBe('agent:regenerate');
      expect(args).toEqual({ conversationId: 'c-1', messageId: '2', provider: 'gemini', model: 'gemini-2.0-flash' });
      early.handle!({ type: 'stream_chunk', payload: { text: 'A new hello' } });
      return { parentId: 1 };
    });
    early.handle = s.controller.handleEvent;
    await s.controller.regenerate('2', { provider: 'gemini', model: 'gemini-2.0-flash' });
    expect(shown(s.chat.get().messages)).toEqual(['user:Hello', 'assistant:A new hello']);
    expect(s.chat.get().isStreaming).toBe(true);
  });

  it('Save and regenerate shows the edited message in place of the old one; a refusal changes nothing', async () => {
    const s = setup(async (channel, args) => {
      expect(channel).toBe('history:editMessage');
      if ((args as { text: string }).text === '') throw new Error('The message cannot be empty.');
      return { messageId: 9 };
    });
    await expect(s.controller.editMessage('3', '', 'regenerate')).rejects.toThrow('The message cannot be empty.');
    expect(shown(s.chat.get().messages)).toEqual(['user:Hello', 'assistant:Hi!', 'user:More', 'assistant:Sure.']);
    await s.controller.editMessage('3', 'Much more', 'regenerate');
    expect(shown(s.chat.get().messages)).toEqual(['user:Hello', 'assistant:Hi!', 'user:Much more']);
  });

  it('Save records the text only: the page waits to read the conversation back', async () => {
    const calls: unknown[] = [];
    const s = setup(async (channel, args) => {
      calls.push([channel, args]);
      return { messageId: 9 };
    });
    await s.controller.editMessage('3', 'Much more', 'save');
    expect(calls).toEqual([['history:editMessage', { conversationId: 'c-1', messageId: '3', text: 'Much more', regenerate: false }]]);
    expect(shown(s.chat.get().messages)).toEqual(['user:Hello', 'assistant:Hi!', 'user:More', 'assistant:Sure.']);
  });
});
