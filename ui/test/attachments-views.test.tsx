import { render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openConversation } from '../src/chat/history';
import type { AttachmentRecord } from '../src/lib/attachments';
import { chatStore, draftStore, uiStore } from '../src/stores';
import { useWindowAttaching } from '../src/views/Attachments';
import { CommandInput } from '../src/views/CommandInput';
import { ConversationView } from '../src/views/ConversationView';
import { MiniBar } from '../src/views/MiniBar';
import { installBridge, silenceVoice } from './page-stubs';

type Answer = (args: Record<string, unknown>) => unknown;
let answers: Record<string, Answer>;
let invoke: ReturnType<typeof vi.fn>;

const noop = () => {};
const notes: AttachmentRecord = { id: 'n-1', name: 'notes.md', mimeType: 'text/markdown', size: 1229, kind: 'text' };

beforeEach(() => {
  answers = {};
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
  chatStore.replaceConversation(null, []);
  uiStore.setIsMini(false);
});

const draw = (view: VNode) => act(() => render(view, document.body));
const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T | null;
const chips = () => [...document.querySelectorAll('.attach-tray .attach-chip')].map((c) => [c.getAttribute('data-status'), c.querySelector('.attach-name')?.textContent, c.querySelector('.attach-detail')?.textContent]);
const press = (key: string) => act(() => void $('.palette-query')!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })));

describe('the input row with attachments', () => {
  it('shows chips with size, sends the text with them on Enter and clears them', async () => {
    const sendMessage = vi.fn();
    draftStore.addReady(notes);
    await draw(<CommandInput sendMessage={sendMessage} stop={noop} />);
    expect(chips()).toEqual([['ready', 'notes.md', '1.2 KB']]);
    await act(() => draftStore.setText('Summarise these notes'));
    await press('Enter');
    expect(sendMessage).toHaveBeenCalledWith('Summarise these notes', { attachments: [notes] });
    expect(chips()).toEqual([]);
    expect(draftStore.get().text).toBe('');
  });

  it('sends attachments without text, but waits while one is still loading', async () => {
    const sendMessage = vi.fn();
    draftStore.addReady(notes);
    const key = draftStore.add({ name: 'photo.jpg', size: 10, mimeType: 'image/jpeg', status: 'pending' });
    await draw(<CommandInput sendMessage={sendMessage} stop={noop} />);
    await press('Enter');
    expect(sendMessage).not.toHaveBeenCalled();
    expect($('.attach-notice')?.textContent).toBe('Wait until the attachments have loaded, then send again.');
    await act(() => draftStore.fail(key, 'photo.jpg could not be read'));
    await press('Enter');
    // The failed chip carries nothing and is not sent.
    expect(sendMessage).toHaveBeenCalledWith('', { attachments: [notes] });
  });

  it('removes a chip with its labelled button', async () => {
    draftStore.addReady(notes);
    await draw(<CommandInput sendMessage={noop} stop={noop} />);
    await act(() => $('button[aria-label="Remove notes.md"]')!.click());
    expect(draftStore.get().attachments).toEqual([]);
  });

  it('opens the browser\'s file picker in a tab and the desktop\'s chooser in the window', async () => {
    await draw(<CommandInput sendMessage={noop} stop={noop} />);
    const picker = $<HTMLInputElement>('input[type="file"]')!;
    expect(picker.multiple).toBe(true);
    const clicked = vi.spyOn(picker, 'click').mockImplementation(() => {});
    await act(() => $('button[aria-label="Attach files"]')!.click());
    expect(clicked).toHaveBeenCalledTimes(1);
    expect(invoke).not.toHaveBeenCalledWith('attachment:choose', expect.anything());

    document.documentElement.dataset.shell = 'gtk';
    answers['attachment:choose'] = () => [notes];
    await act(() => $('button[aria-label="Attach files"]')!.click());
    await vi.waitFor(() => expect(draftStore.get().attachments).toHaveLength(1));
    expect(clicked).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith('attachment:choose', {});
  });

  it('shows the desktop\'s reason when the screen cannot be attached', async () => {
    answers['attachment:screen'] = () => Promise.reject('No desktop session: nothing to capture');
    await draw(<CommandInput sendMessage={noop} stop={noop} />);
    await act(() => $('button[aria-label="Attach screen"]')!.click());
    await vi.waitFor(() => expect(chips()).toEqual([['error', 'Screenshot', 'No desktop session: nothing to capture']]));
  });
});

function Host() {
  const dragging = useWindowAttaching();
  return (
    <div class={dragging ? 'host dragging' : 'host'}>
      <textarea class="palette-query" />
      <input class="other-field" />
    </div>
  );
}

/** A paste or drop event carrying what a clipboard or drag would. */
function transferEvent(type: string, data: Record<string, string>, files: File[]): Event {
  const event = new Event(type, { bubbles: true, cancelable: true });
  const transfer = {
    files,
    items: null,
    types: [...Object.keys(data), ...(files.length > 0 ? ['Files'] : [])],
    getData: (t: string) => data[t] ?? '',
    dropEffect: 'none',
  };
  Object.defineProperty(event, type === 'paste' ? 'clipboardData' : 'dataTransfer', { value: transfer });
  return event;
}

describe('paste and drop', () => {
  const screenshot = () => new File([new Uint8Array([137, 80, 78, 71])], 'image.png', { type: 'image/png' });

  it('attaches a pasted picture under its own name instead of pasting it', async () => {
    answers['attachment:add'] = (a) => ({ id: 'p-1', name: a.name, mimeType: a.mimeType, size: 4, kind: 'image', previewBase64: 'AAAA' });
    await draw(<Host />);
    const event = transferEvent('paste', {}, [screenshot()]);
    await act(() => void $('.palette-query')!.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(draftStore.get().attachments[0]?.status).toBe('ready'));
    expect(invoke).toHaveBeenCalledWith('attachment:add', { name: 'Pasted image.png', mimeType: 'image/png', dataBase64: 'iVBORw==' });
  });

  it('leaves text pastes, and pastes into other fields, alone', async () => {
    await draw(<Host />);
    const text = transferEvent('paste', { 'text/plain': 'hello' }, []);
    await act(() => void $('.palette-query')!.dispatchEvent(text));
    const elsewhere = transferEvent('paste', {}, [screenshot()]);
    await act(() => void $('.other-field')!.dispatchEvent(elsewhere));
    expect([text.defaultPrevented, elsewhere.defaultPrevented]).toEqual([false, false]);
    expect(invoke).not.toHaveBeenCalled();
  });

  it('shows the drop hint while files are dragged and attaches dropped paths', async () => {
    answers['attachment:add_path'] = (a) => ({ id: 'd-1', name: String(a.path).split('/').pop(), mimeType: 'text/plain', size: 12, kind: 'text' });
    await draw(<Host />);
    await act(() => void document.body.dispatchEvent(transferEvent('dragenter', {}, [screenshot()])));
    expect($('.host.dragging')).not.toBeNull();
    const over = transferEvent('dragover', {}, [screenshot()]);
    await act(() => void document.body.dispatchEvent(over));
    expect(over.defaultPrevented).toBe(true);
    const drop = transferEvent('drop', { 'text/uri-list': 'file:///home/ann/report.txt' }, []);
    await act(() => void document.body.dispatchEvent(drop));
    expect(drop.defaultPrevented).toBe(true);
    expect($('.host.dragging')).toBeNull();
    await vi.waitFor(() => expect(draftStore.get().attachments[0]?.status).toBe('ready'));
    expect(invoke).toHaveBeenCalledWith('attachment:add_path', { path: '/home/ann/report.txt' });
  });
});

describe('the mini bar', () => {
  it('counts the waiting attachments and opens the window to review them', async () => {
    await draw(<MiniBar sendMessage={noop} />);
    expect($('.mini-attach')).toBeNull();
    await act(() => {
      draftStore.addReady(notes);
      draftStore.add({ name: 'b.png', size: 1, mimeType: 'image/png', status: 'pending' });
    });
    expect($('.mini-attach')?.textContent).toBe('2 attachments');
    await act(() => $('.mini-attach')!.click());
    expect(invoke.mock.calls.map(([channel]) => channel)).toEqual(['window:toggleMini']);
  });
});

describe('attachments of sent and recorded messages', () => {
  it('reopens a conversation with its attachments, fetching the thumbnails', async () => {
    answers['history:get'] = () => ({
      messages: [
        { role: 'user', content: 'What is this?', createdAt: 1, attachments: [{ id: 'h-img', name: 'plant.jpg', mimeType: 'image/jpeg', size: 5000, kind: 'image', width: 800, height: 600 }] },
        { role: 'assistant', content: 'A fern.', createdAt: 2 },
      ],
    });
    answers['attachment:get'] = (a) => ({ id: a.id, name: 'plant.jpg', mimeType: 'image/jpeg', size: 5000, kind: 'image', previewBase64: 'VEhVTUI=' });
    await openConversation('conv-9');
    expect(chatStore.get().messages[0].attachments?.map((r) => r.id)).toEqual(['h-img']);
    await draw(<ConversationView answerApproval={noop} />);
    const bubble = $('.msg-row.user')!;
    expect(bubble.querySelector('.attach-name')?.textContent).toBe('plant.jpg');
    await vi.waitFor(() => expect(bubble.querySelector('img')?.getAttribute('src')).toBe('data:image/png;base64,VEhVTUI='));
    expect(invoke).toHaveBeenCalledWith('attachment:get', { id: 'h-img' });
  });

  it('shows a message of attachments alone without an empty text line', async () => {
    chatStore.addUserMessage('', [notes]);
    await draw(<ConversationView answerApproval={noop} />);
    expect($('.msg-row.user .msg-attachments .attach-name')?.textContent).toBe('notes.md');
    expect($('.msg-row.user .msg-text')).toBeNull();
  });
});
