import { describe, expect, it, vi } from 'vitest';
import { createChatController, FALLBACK_ERROR } from '../src/chat/controller';
import { createEmotionDriver } from '../src/chat/emotions';
import { createChatStore } from '../src/stores/chat';
import { createDraftStore } from '../src/stores/draft';
import { createEmotionStore } from '../src/stores/emotion';
import type { SpeechOutput } from '../src/voice/types';

function setup(options: { voiceEnabled?: boolean; invoke?: (channel: string, args?: unknown) => Promise<unknown> } = {}) {
  const chat = createChatStore();
  const emotion = createEmotionStore();
  const invoke = vi.fn(options.invoke ?? (async () => null));
  const speech: SpeechOutput = { speak: vi.fn(async () => {}), stop: vi.fn(), isSpeaking: () => false };
  const controller = createChatController({
    invoke,
    chat,
    draft: createDraftStore(),
    emotions: createEmotionDriver(emotion),
    settings: () => ({ voiceEnabled: options.voiceEnabled ?? true, ttsProvider: 'browser', elevenlabsVoiceId: 'v1' }),
    speech,
  });
  const ev = (type: string, payload: Record<string, unknown> = {}) => controller.handleEvent({ type, payload });
  return { chat, emotion, invoke, speech, controller, ev };
}

describe('chat controller', () => {
  it('does not send text that is empty after trimming', () => {
    const s = setup();
    s.controller.sendMessage('   \n ');
    expect(s.invoke).not.toHaveBeenCalled();
    expect(s.chat.get().messages).toEqual([]);
  });

  it('sends the last 20 earlier messages, without the new one, and sets thinking', () => {
    const s = setup();
    for (let i = 1; i <= 21; i++) s.chat.addUserMessage(`m${i}`);
    s.chat.addToolCall({ id: 't', name: 'read_file', args: {}, status: 'success' });
    s.controller.sendMessage('new');
    const [channel, args] = s.invoke.mock.calls[0] as [string, Record<string, unknown>];
    expect(channel).toBe('agent:start');
    const existing = args.existingMessages as { role: string; content: string }[];
    expect(existing).toHaveLength(20);
    expect(existing[0]).toEqual({ role: 'user', content: 'm2' });
    expect(existing[19]).toEqual({ role: 'user', content: 'm21' });
    expect(args).toMatchObject({ message: 'new', provider: 'zarn-auto', model: 'auto', mode: 'desk' });
    expect(s.chat.get().messages.at(-1)?.content).toBe('new');
    expect(s.chat.get().activeToolCalls).toEqual([]);
    expect(s.emotion.get().emotion).toBe('thinking');
  });

  it('starts a spoken message in the voice mode, so its answer is spoken; typed ones keep the mode', () => {
    const s = setup();
    s.controller.sendMessage('typed');
    s.controller.sendMessage('heard', { spoken: true });
    s.controller.sendMessage('typed again', { spoken: false });
    const modes = s.invoke.mock.calls.map(([, args]) => (args as { mode: string }).mode);
    expect(modes).toEqual(['desk', 'voice', 'desk']);
  });

  it('keeps the message and the thinking emotion when agent:start fails', async () => {
    const s = setup({ invoke: async () => Promise.reject('no agent') });
    s.controller.sendMessage('hi');
    await new Promise((r) => setTimeout(r, 0));
    expect(s.chat.get().messages.map((m) => m.content)).toEqual(['hi']);
    expect(s.emotion.get().emotion).toBe('thinking');
  });

  it('opens an assistant message at the first chunk and appends the rest to it', () => {
    const s = setup();
    s.ev('stream_chunk', { text: 'Hel' });
    expect(s.chat.get()).toMatchObject({ isStreaming: true, currentStreamText: 'Hel' });
    s.ev('stream_chunk', { text: 'lo' });
    const msgs = s.chat.get().messages;
    expect(msgs).toHaveLength(1);
    expect(msgs[0]).toMatchObject({ role: 'assistant', content: 'Hello' });
    s.ev('done');
    expect(s.chat.get()).toMatchObject({ isStreaming: false, currentStreamText: '' });
    // A chunk after done opens a new message.
    s.ev('stream_chunk', { text: 'again' });
    expect(s.chat.get().messages.map((m) => m.content)).toEqual(['Hello', 'again']);
  });

  it('joins thinking increments in order and clears them when the answer is finalized', () => {
    const s = setup();
    s.ev('thinking', { text: 'first ' });
    s.ev('thinking', { text: 'second' });
    expect(s.chat.get()).toMatchObject({ isThinking: true, currentThinking: 'first second' });
    s.ev('stream_chunk', { text: 'answer' });
    s.ev('error', { message: 'boom' });
    expect(s.chat.get()).toMatchObject({ isThinking: false, currentThinking: '', isStreaming: false });
    expect(s.chat.get().messages[0].content).toBe('answer');
    expect(s.emotion.get().emotion).toBe('error');
  });

  it.each([
    ['Not logged in. Click "Login with Tolva" in Settings, or set a direct provider API key.'],
    ['Anthropic API error 401: invalid x-api-key'],
  ])('shows the run\'s error text after the user message: %s', (message) => {
    vi.useFakeTimers();
    try {
      const s = setup();
      s.controller.sendMessage('hello');
      s.ev('error', { message });
      expect(s.chat.get().messages.map((m) => [m.role, m.content])).toEqual([
        ['user', 'hello'],
        ['error', message],
      ]);
      // The emotion rules stay: error now, idle 3 s later.
      expect(s.emotion.get().emotion).toBe('error');
      vi.advanceTimersByTime(3000);
      expect(s.emotion.get().emotion).toBe('idle');
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows a plain sentence for an error without a message, after the partial answer', () => {
    const s = setup();
    s.controller.sendMessage('hello');
    s.ev('stream_chunk', { text: 'Half an ans' });
    s.ev('error', {});
    expect(s.chat.get().messages.map((m) => m.role)).toEqual(['user', 'assistant', 'error']);
    expect(s.chat.get().messages[2].content).toBe(FALLBACK_ERROR);
  });

  it('never sends error rows back to the model', () => {
    const s = setup();
    s.controller.sendMessage('first');
    s.ev('error', { message: 'Not logged in' });
    s.controller.sendMessage('second');
    const [, args] = s.invoke.mock.calls[1] as [string, Record<string, unknown>];
    expect(args.existingMessages).toEqual([{ role: 'user', content: 'first' }]);
  });

  it('completes the first running call of the same name and drops unmatched results', () => {
    const s = setup();
    s.ev('tool_call', { name: 'read_file', args: { path: 'a' }, status: 'running' });
    s.ev('tool_call', { name: 'read_file', args: { path: 'b' }, status: 'running' });
    s.ev('tool_result', { name: 'read_file', success: true, output: 'A', durationMs: 12 });
    s.ev('tool_result', { name: 'list_files', success: true, output: 'x', durationMs: 1 });
    let calls = s.chat.get().activeToolCalls;
    expect(calls.map((c) => [c.args.path, c.status, c.output, c.durationMs])).toEqual([
      ['a', 'success', 'A', 12],
      ['b', 'running', undefined, undefined],
    ]);
    s.ev('tool_result', { name: 'read_file', success: false, output: 'denied', durationMs: 3 });
    calls = s.chat.get().activeToolCalls;
    expect(calls[1]).toMatchObject({ status: 'error', output: 'denied', durationMs: 3 });
    expect(calls[0].id).toMatch(/^read_file-\d+-[a-z0-9]+$/);
  });

  it.each([
    [true, 1],
    [false, 0],
  ])('speaks voice_speak text only when voice is enabled (%s)', (voiceEnabled, times) => {
    const s = setup({ voiceEnabled });
    s.ev('voice_speak', { text: 'Hello there' });
    expect(s.speech.speak).toHaveBeenCalledTimes(times);
    if (times) expect(s.speech.speak).toHaveBeenCalledWith('Hello there', 'browser', 'v1');
    expect(s.emotion.get().emotion).toBe('idle');
  });

  it('ignores unknown types and malformed events', () => {
    const s = setup();
    const before = s.chat.get();
    s.controller.handleEvent({ type: 'mystery', payload: { text: 'x' } });
    s.controller.handleEvent(null);
    s.controller.handleEvent('stream_chunk');
    expect(s.chat.get()).toBe(before);
  });

  it('stop finalizes the streamed message and sets idle once the command returned', async () => {
    const s = setup();
    s.ev('stream_chunk', { text: 'partial' });
    s.ev('emotion', { emotion: 'working' });
    s.controller.stop();
    expect(s.chat.get().isStreaming).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(s.invoke).toHaveBeenCalledWith('agent:stop');
    expect(s.chat.get()).toMatchObject({ isStreaming: false });
    expect(s.chat.get().messages[0].content).toBe('partial');
    expect(s.emotion.get().emotion).toBe('idle');
  });

  it('a failing stop changes nothing', async () => {
    const s = setup({ invoke: async (c) => (c === 'agent:stop' ? Promise.reject('x') : null) });
    s.ev('stream_chunk', { text: 'partial' });
    s.ev('emotion', { emotion: 'working' });
    s.controller.stop();
    await new Promise((r) => setTimeout(r, 0));
    expect(s.chat.get().isStreaming).toBe(true);
    expect(s.emotion.get().emotion).toBe('working');
  });
});

describe('approvals in the chat controller', () => {
  const request = { id: 'r1', name: 'execute_command', args: { command: 'ls -la' }, rememberAs: 'execute_command:ls' };

  it('keeps a request until it is answered, then sends the decision', async () => {
    const s = setup();
    s.ev('approval_request', request);
    s.ev('approval_request', request);
    expect(s.chat.get().pendingApprovals).toEqual([request]);
    await s.controller.answerApproval('r1', 'always');
    expect(s.invoke).toHaveBeenCalledWith('agent:approve', { id: 'r1', decision: 'always' });
    expect(s.chat.get().pendingApprovals).toEqual([]);
  });

  it('shows a refused answer on the card and lets it be answered again', async () => {
    const s = setup({ invoke: async () => Promise.reject('unknown approval id: r1') });
    s.ev('approval_request', request);
    await s.controller.answerApproval('r1', 'once');
    expect(s.chat.get().pendingApprovals[0]).toMatchObject({ id: 'r1', error: 'unknown approval id: r1', answering: false });
  });

  it('drops waiting requests when the run ends', () => {
    const s = setup();
    s.ev('approval_request', request);
    s.ev('error', { message: 'stopped' });
    expect(s.chat.get().pendingApprovals).toEqual([]);
  });
});

it('sends the model chosen for the provider, or auto', () => {
  const chat = createChatStore();
  const invoke = vi.fn(async (_channel: string, _args?: unknown) => null);
  let providerModels: Record<string, string> = { local: 'llama3' };
  const controller = createChatController({
    invoke,
    chat,
    draft: createDraftStore(),
    emotions: createEmotionDriver(createEmotionStore()),
    settings: () => ({ voiceEnabled: false, ttsProvider: 'browser', elevenlabsVoiceId: 'v', providerModels }),
    speech: { speak: vi.fn(async () => {}), stop: vi.fn(), isSpeaking: () => false },
  });
  chat.setProvider('local');
  controller.sendMessage('one');
  providerModels = {};
  controller.sendMessage('two');
  expect(invoke.mock.calls.map(([, a]) => [(a as { provider: string }).provider, (a as { model: string }).model])).toEqual([
    ['local', 'llama3'],
    ['local', 'auto'],
  ]);
});

it('sends the next message to the model and mode picked near the input, until the settings change the provider', () => {
  const s = setup();
  s.chat.pickModel('openai', 'gpt-4o-mini');
  s.chat.setMode('code');
  s.controller.sendMessage('one');
  s.chat.pickModel('anthropic', null);
  s.controller.sendMessage('two');
  s.chat.pickModel('openai', 'gpt-4o-mini');
  s.chat.setProvider('gemini');
  s.controller.sendMessage('three');
  const sent = s.invoke.mock.calls.map(([, a]) => a as { provider: string; model: string; mode: string });
  expect(sent.map(({ provider, model, mode }) => [provider, model, mode])).toEqual([
    ['openai', 'gpt-4o-mini', 'code'],
    ['anthropic', 'auto', 'code'],
    ['gemini', 'auto', 'code'],
  ]);
});

it('continues a recorded conversation by sending its id', () => {
  const chat = createChatStore();
  const invoke = vi.fn(async (_channel: string, _args?: unknown) => null);
  const controller = createChatController({
    invoke,
    chat,
    draft: createDraftStore(),
    emotions: createEmotionDriver(createEmotionStore()),
    settings: () => ({ voiceEnabled: false, ttsProvider: 'browser', elevenlabsVoiceId: 'v' }),
    speech: { speak: vi.fn(async () => {}), stop: vi.fn(), isSpeaking: () => false },
  });
  controller.sendMessage('fresh');
  chat.replaceConversation('conv-1', [{ role: 'user', content: 'earlier', timestamp: 1 }]);
  controller.sendMessage('more');
  const [first, second] = invoke.mock.calls.map(([, a]) => a as Record<string, unknown>);
  expect(first).not.toHaveProperty('conversationId');
  expect(second).toMatchObject({ conversationId: 'conv-1', existingMessages: [{ role: 'user', content: 'earlier' }] });
});

describe('attachments in the conversation', () => {
  const pic = { id: 'img-1', name: 'chart.png', mimeType: 'image/png', size: 2048, kind: 'image' as const, previewBase64: 'AAAA' };
  const notes = { id: 'txt-1', name: 'notes.md', mimeType: 'text/markdown', size: 30, kind: 'text' as const };

  function withDraft() {
    const draft = createDraftStore();
    const chat = createChatStore();
    const invoke = vi.fn(async (_channel: string, _args?: unknown) => null);
    const controller = createChatController({
      invoke,
      chat,
      draft,
      emotions: createEmotionDriver(createEmotionStore()),
      settings: () => ({ voiceEnabled: false, ttsProvider: 'browser', elevenlabsVoiceId: 'v' }),
      speech: { speak: vi.fn(async () => {}), stop: vi.fn(), isSpeaking: () => false },
    });
    const ev = (type: string, payload: Record<string, unknown> = {}) => controller.handleEvent({ type, payload });
    const started = () => invoke.mock.calls.filter(([c]) => c === 'agent:start').map(([, a]) => a as Record<string, unknown>);
    return { draft, chat, controller, ev, started };
  }

  it('sends attachment ids with the message, and again by id with the earlier turn', () => {
    const s = withDraft();
    s.controller.sendMessage('Compare these', { attachments: [pic, notes] });
    s.ev('stream_chunk', { text: 'They differ.' });
    s.ev('done');
    s.controller.sendMessage('And now?');
    const [first, second] = s.started();
    expect(first).toMatchObject({ message: 'Compare these', attachments: ['img-1', 'txt-1'], existingMessages: [] });
    expect(second).not.toHaveProperty('attachments');
    expect(second.existingMessages).toEqual([
      { role: 'user', content: 'Compare these', attachments: ['img-1', 'txt-1'] },
      { role: 'assistant', content: 'They differ.' },
    ]);
    expect(s.chat.get().messages[0].attachments).toEqual([pic, notes]);
  });

  it('sends a message of attachments alone, but not one of nothing', () => {
    const s = withDraft();
    s.controller.sendMessage('  ', { attachments: [] });
    s.controller.sendMessage('', { attachments: [notes] });
    expect(s.started()).toEqual([expect.objectContaining({ message: '', attachments: ['txt-1'] })]);
  });

  it('puts text and chips back into the input when the model cannot see images', () => {
    const s = withDraft();
    s.controller.sendMessage('earlier');
    s.ev('done');
    s.controller.sendMessage('What is on this chart?', { attachments: [pic] });
    const message = 'This model cannot see images. Choose one that can, such as claude-sonnet-4.';
    s.ev('error', { message, imagesUnsupported: true });
    expect(s.draft.get().text).toBe('What is on this chart?');
    expect(s.draft.get().attachments.map((a) => [a.status, a.record])).toEqual([['ready', pic]]);
    // The bubble of the refused message goes; the reason stays in sight.
    expect(s.chat.get().messages.map((m) => [m.role, m.content])).toEqual([
      ['user', 'earlier'],
      ['error', message],
    ]);
    // Sent again from the input later, it is not in the earlier turns twice.
    s.controller.sendMessage('again');
    expect(s.started().at(-1)?.existingMessages).toEqual([{ role: 'user', content: 'earlier' }]);
  });

  it('keeps the input as it is for other errors, and the bubble once an answer follows it', () => {
    const s = withDraft();
    s.controller.sendMessage('Look', { attachments: [pic] });
    s.ev('error', { message: 'Provider unavailable' });
    expect(s.draft.get()).toMatchObject({ text: '', attachments: [] });
    s.controller.sendMessage('Look again', { attachments: [pic] });
    s.ev('stream_chunk', { text: 'Partly' });
    s.ev('error', { message: 'no images here', imagesUnsupported: true });
    expect(s.draft.get().text).toBe('Look again');
    expect(s.chat.get().messages.map((m) => m.role)).toEqual(['user', 'error', 'user', 'assistant', 'error']);
    // A second refusal of the same run puts nothing back twice.
    s.ev('error', { message: 'no images here', imagesUnsupported: true });
    expect(s.draft.get().attachments).toHaveLength(1);
  });
});

describe('turns a tool server\'s prompt added', () => {
  const turns = [
    { role: 'user' as const, content: 'Brief me.', attachments: [{ id: 'p-1', name: 'brief.txt', mimeType: 'text/plain', size: 3, kind: 'text' as const }] },
    { role: 'assistant' as const, content: 'It ships Friday.' },
  ];
  const prior = [
    { role: 'user', content: 'Brief me.', attachments: ['p-1'] },
    { role: 'assistant', content: 'It ships Friday.' },
  ];
  const started = (invoke: ReturnType<typeof vi.fn>) =>
    invoke.mock.calls.filter(([c]) => c === 'agent:start').map(([, a]) => a as Record<string, unknown>);

  it('go with the next message to be recorded ahead of it, once, and stay shown until the history holds them', () => {
    const s = setup();
    s.chat.addUserMessage('recorded before');
    s.chat.addMessages(turns);
    s.controller.sendMessage('What first?');
    s.ev('done');
    s.controller.sendMessage('And then?');
    const [first, second] = started(s.invoke);
    expect(first.priorTurns).toEqual(prior);
    // The model gets them among the earlier messages, as always.
    expect(first.existingMessages).toEqual([{ role: 'user', content: 'recorded before' }, ...prior]);
    expect(second).not.toHaveProperty('priorTurns');

    // Read back while more turns wait: the recorded conversation shows, the waiting turns after it.
    s.chat.addMessages([{ role: 'user', content: 'Waiting turn' }]);
    s.chat.showRecorded('conv-1', [{ role: 'user', content: 'recorded', timestamp: 1, recordId: '7' }], null);
    expect(s.chat.get().messages.map((m) => [m.content, m.unrecorded])).toEqual([
      ['recorded', undefined],
      ['Waiting turn', true],
    ]);
  });

  it('wait for the next message again when the run did not start or the model refused its pictures', async () => {
    const s = setup({ invoke: async () => Promise.reject('priorTurns[0] is empty') });
    s.chat.addMessages(turns);
    s.controller.sendMessage('What first?');
    await vi.waitFor(() => expect(s.chat.get().messages.filter((m) => m.unrecorded)).toHaveLength(2));

    const r = setup();
    r.chat.addMessages(turns);
    r.controller.sendMessage('What is on this chart?');
    expect(r.chat.get().messages.some((m) => m.unrecorded)).toBe(false);
    r.ev('error', { message: 'This model cannot see images.', imagesUnsupported: true });
    r.controller.sendMessage('Look again');
    expect(started(r.invoke).at(-1)?.priorTurns).toEqual(prior);
  });
});
