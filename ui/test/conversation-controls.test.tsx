import { render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { chatStore, draftStore, uiStore, workflowListStore } from '../src/stores';
import { CommandInput } from '../src/views/CommandInput';
import { ConversationView } from '../src/views/ConversationView';
import { installBridge, silenceVoice } from './page-stubs';

type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer>;
let invoke: ReturnType<typeof vi.fn>;
let clipboard: string[];
let clipboardRefuses: boolean;

const noop = () => {};

beforeEach(() => {
  answers = {
    'workflow:list': () => [
      { id: 'w1', name: 'Morning news', prompt: 'Summarise the news of the day' },
      { id: 'w2', name: 'Tidy downloads', prompt: 'Sort my Downloads folder' },
    ],
  };
  invoke = vi.fn(async (channel: string, args?: unknown) => {
    const answer = answers[channel];
    return answer ? answer((args ?? {}) as Record<string, unknown>) : null;
  });
  installBridge(invoke);
  silenceVoice();
  document.documentElement.dataset.shell = 'web';
  clipboard = [];
  clipboardRefuses = false;
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: {
      writeText: async (text: string) => {
        if (clipboardRefuses) throw new Error('Write permission denied');
        clipboard.push(text);
      },
    },
  });
});

afterEach(async () => {
  await act(() => render(null, document.body));
  document.body.innerHTML = '';
  draftStore.clear();
  chatStore.replaceConversation(null, []);
  workflowListStore.setWorkflows([]);
  uiStore.setTab('ask');
});

const draw = (view: VNode) => act(() => render(view, document.body));
const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T | null;
const press = (key: string, init: KeyboardEventInit = {}) =>
  act(() => void $('.palette-query')!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init })));
const type = async (text: string) => {
  await act(() => draftStore.setText(text));
  // The workflow list arrives after the menu opened.
  await act(async () => {});
};
const rows = () => [...document.querySelectorAll('.slash-item')].map((r) => r.querySelector('.slash-name')?.textContent);
const highlighted = () => $('.slash-item[aria-selected="true"] .slash-name')?.textContent ?? null;

describe('the slash menu', () => {
  it('opens on "/" with the commands and the saved workflows, and narrows as the user types', async () => {
    await draw(<CommandInput sendMessage={noop} stop={noop} />);
    expect($('.slash-menu')).toBeNull();
    await type('/');
    expect(rows()).toEqual(['/new', '/model', '/mode', '/export', '/history', '/Morning news', '/Tidy downloads']);
    expect(invoke.mock.calls.map(([channel]) => channel)).toContain('workflow:list');
    await type('/tidy');
    expect(rows()).toEqual(['/Tidy downloads']);
    // A message that only mentions a slash later, or runs over two lines, is just a message.
    await type('see /new');
    expect($('.slash-menu')).toBeNull();
    await type('/new\nsecond line');
    expect($('.slash-menu')).toBeNull();
  });

  it('is driven by the keyboard: arrows wrap, Enter inserts a workflow\'s prompt instead of sending', async () => {
    const sendMessage = vi.fn();
    await draw(<CommandInput sendMessage={sendMessage} stop={noop} />);
    await type('/');
    const area = $<HTMLTextAreaElement>('.palette-query')!;
    expect(highlighted()).toBe('/new');
    expect(area.getAttribute('aria-activedescendant')).toBe($('.slash-item[aria-selected="true"]')!.id);
    await press('ArrowUp');
    expect(highlighted()).toBe('/Tidy downloads');
    await press('ArrowUp');
    expect(highlighted()).toBe('/Morning news');
    await press('Enter');
    expect(sendMessage).not.toHaveBeenCalled();
    expect(draftStore.get().text).toBe('Summarise the news of the day');
    expect($('.slash-menu')).toBeNull();
    // With the menu closed, Enter sends again.
    await press('Enter');
    expect(sendMessage).toHaveBeenCalledWith('Summarise the news of the day', undefined);
  });

  it('closes on Escape and stays closed until the text changes; Tab chooses too', async () => {
    await draw(<CommandInput sendMessage={noop} stop={noop} />);
    await type('/hist');
    await press('Escape');
    expect($('.slash-menu')).toBeNull();
    await type('/histo');
    expect(rows()).toEqual(['/history']);
    await press('Tab');
    expect(uiStore.get().tab).toBe('history');
    expect(draftStore.get().text).toBe('');
  });

  it('runs its commands: /mode opens the picker at the mode list, /export says when there is nothing to export', async () => {
    await draw(<CommandInput sendMessage={noop} stop={noop} />);
    await type('/mode');
    expect(highlighted()).toBe('/mode');
    await press('Enter');
    await act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
    expect($('.picker-panel')).not.toBeNull();
    expect(document.activeElement?.classList.contains('picker-mode')).toBe(true);

    await type('/export');
    await press('Enter');
    expect($('.slash-note')?.textContent).toBe('Nothing to export yet: this conversation has no saved messages.');
    expect(invoke).not.toHaveBeenCalledWith('history:export', expect.anything());

    answers['history:export'] = () => ({ path: '/home/me/Downloads/chat.md' });
    await act(() => chatStore.setConversationId('c-1'));
    await type('/export');
    await press('Enter');
    await act(async () => {});
    expect(invoke).toHaveBeenCalledWith('history:export', { id: 'c-1', format: 'markdown' });
    expect($('.slash-note')?.textContent).toBe('Saved to /home/me/Downloads/chat.md');
  });
});

describe('copy buttons', () => {
  const answer = 'Run this:\n\n```sh\nls -la ~/Downloads\n```\n\nThen **tell me**.';
  const showConversation = () =>
    act(() =>
      chatStore.replaceConversation('c-1', [
        { role: 'user', content: 'What is in my folder?', timestamp: 1 },
        { role: 'assistant', content: answer, timestamp: 2 },
      ]),
    );
  // After the click, a task boundary: every promise the copy chained has settled by then.
  const click = async (el: Element) => {
    await act(() => void el.dispatchEvent(new MouseEvent('click', { bubbles: true })));
    await act(() => new Promise((r) => setTimeout(r, 0)));
  };

  it('copy a message as its Markdown and a code block as its code only', async () => {
    await showConversation();
    await draw(<ConversationView answerApproval={noop} />);
    await click($('.msg-row.assistant .msg-actions button[aria-label="Copy answer"]')!);
    await click($('.msg-row.user .msg-actions button[aria-label="Copy message"]')!);
    await click($('.md-code-block button[aria-label="Copy code"]')!);
    expect(clipboard).toEqual([answer, 'What is in my folder?', 'ls -la ~/Downloads\n']);
    expect($('.md-code-block .copy-status')?.textContent).toBe('Copied');
  });

  it('say why when the clipboard refuses, never "Copied"', async () => {
    clipboardRefuses = true;
    await showConversation();
    await draw(<ConversationView answerApproval={noop} />);
    await click($('.md-code-block button[aria-label="Copy code"]')!);
    expect(clipboard).toEqual([]);
    expect($('.md-code-block .copy-status')?.textContent).toBe('The browser refused to copy (Write permission denied): select the text and copy it.');
    expect($('.md-code-block .msg-action')?.getAttribute('data-copied')).toBeNull();
  });
});
