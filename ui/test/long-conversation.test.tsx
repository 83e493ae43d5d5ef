import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { chatStore } from '../src/stores';
import type { ChatMessage } from '../src/stores/chat';
import { ConversationView } from '../src/views/ConversationView';
import { installBridge, silenceVoice } from './page-stubs';

// The document has no layout here: every row is taken to be 200 px high in a view 500 px high.
const ROW = 200;
const VIEW = 500;

const conversation = (count: number, prefix: string): Omit<ChatMessage, 'id'>[] =>
  Array.from({ length: count }, (_, i) => ({
    role: i % 2 ? 'assistant' : 'user',
    content: `${prefix} message ${i}`,
    timestamp: i,
    recordId: `${prefix}-${i}`,
  }));

const scroller = () => document.querySelector('.conversation') as HTMLElement;
const rows = () => [...document.querySelectorAll('.msg-row')].map((r) => r.textContent ?? '');
const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

beforeEach(() => {
  installBridge(vi.fn(async () => null));
  silenceVoice();
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
    return this.classList.contains('conversation') ? VIEW : 0;
  });
  vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(function (this: HTMLElement) {
    return this.classList.contains('conversation') ? this.querySelectorAll('.msg-row').length * ROW : 0;
  });
});

afterEach(async () => {
  await act(() => render(null, document.body));
  chatStore.replaceConversation(null, []);
  vi.restoreAllMocks();
});

describe('a long conversation', () => {
  it('opens at its end, draws earlier messages as the reader scrolls up, and keeps the view in place', async () => {
    await act(() => chatStore.replaceConversation('long', conversation(500, 'long')));
    await act(() => render(<ConversationView answerApproval={() => {}} />, document.body));
    await nextFrame();
    expect(rows()).toHaveLength(10);
    expect(rows()[9]).toContain('long message 499');
    expect(rows()[0]).toContain('long message 490');
    expect(scroller().scrollTop).toBe(10 * ROW);

    // Far from the top nothing more is drawn.
    scroller().scrollTop = 6 * ROW;
    await act(() => void scroller().dispatchEvent(new Event('scroll')));
    await nextFrame();
    expect(rows()).toHaveLength(10);

    // Near it, twenty earlier messages are drawn above, and what the reader saw stays where it was.
    scroller().scrollTop = ROW;
    await act(() => void scroller().dispatchEvent(new Event('scroll')));
    await nextFrame();
    expect(rows()).toHaveLength(30);
    expect(rows()[0]).toContain('long message 470');
    expect(scroller().scrollTop).toBe(21 * ROW);

    // The button above them does the same for a keyboard.
    const earlier = document.querySelector<HTMLButtonElement>('.earlier-messages')!;
    expect(earlier.textContent).toBe('Show earlier messages (470)');
    await act(() => earlier.click());
    expect(rows()).toHaveLength(50);
  });

  it('shows another conversation from its end, and a short one whole', async () => {
    await act(() => chatStore.replaceConversation('long', conversation(500, 'long')));
    await act(() => render(<ConversationView answerApproval={() => {}} />, document.body));
    await act(() => document.querySelector<HTMLButtonElement>('.earlier-messages')!.click());
    expect(rows()).toHaveLength(30);

    await act(() => chatStore.replaceConversation('other', conversation(100, 'other')));
    expect(rows()).toHaveLength(10);
    expect(rows()[0]).toContain('other message 90');

    await act(() => chatStore.replaceConversation('short', conversation(8, 'short')));
    expect(rows()).toHaveLength(8);
    expect(document.querySelector('.earlier-messages')).toBeNull();
  });

  it('draws a streamed answer to its end', async () => {
    await act(() => chatStore.replaceConversation('long', conversation(500, 'long')));
    await act(() => render(<ConversationView answerApproval={() => {}} />, document.body));
    await act(() => void chatStore.addUserMessage('And then?'));
    const id = chatStore.startAssistantMessage();
    for (const piece of ['Then ', 'it ', 'works.']) await act(() => chatStore.appendToMessage(id, piece));
    expect(rows()).toHaveLength(12);
    expect(rows()[11]).toContain('Then it works.');
  });
});
