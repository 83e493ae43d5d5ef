import { render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { chatStore, settingsStore, uiStore, voiceStore } from '../src/stores';
import { initialSettings } from '../src/stores/settings';
import { CommandInput } from '../src/views/CommandInput';
import { MiniBar } from '../src/views/MiniBar';
import { setVoiceControllerFactory } from '../src/voice/controller';
import type { VoiceController } from '../src/voice/types';

let wakeCommand: (text: string) => void;
let heard: (text: string) => void;
let controllers: VoiceController[];

beforeEach(() => {
  controllers = [];
  setVoiceControllerFactory((onWakeCommand) => {
    wakeCommand = onWakeCommand;
    const controller: VoiceController = {
      startListening: vi.fn((onText) => {
        heard = onText;
        voiceStore.setIsListening(true);
      }),
      stopListening: vi.fn(() => voiceStore.setIsListening(false)),
      startWakeWord: vi.fn(),
      stopWakeWord: vi.fn(),
      speak: vi.fn(async () => {}),
      stopSpeaking: vi.fn(),
      dispose: vi.fn(),
    };
    controllers.push(controller);
    return controller;
  });
  settingsStore.load({ ...initialSettings(), voiceEnabled: true });
  uiStore.setHasInteracted(false);
  voiceStore.setError(null);
  voiceStore.setIsListening(false);
  voiceStore.setTranscript('');
});

afterEach(async () => {
  await act(() => render(null, document.body));
  document.body.innerHTML = '';
});

const draw = (view: VNode) => act(() => render(view, document.body));
const $ = (selector: string) => document.querySelector(selector) as HTMLElement | null;
const click = (selector: string) => act(() => $(selector)!.click());

describe('input row voice', () => {
  it.each([
    ['', false],
    ['ok', false],
    ['  ok  ', false],
    ['abc', true],
    [', open mail', true],
  ])('a wake command "%s" is sent: %s', async (command, sent) => {
    const sendMessage = vi.fn();
    await draw(<CommandInput sendMessage={sendMessage} stop={() => {}} />);
    await act(() => wakeCommand(command));
    expect(sendMessage.mock.calls).toEqual(sent ? [[command.trim(), { spoken: true }]] : []);
    expect(uiStore.get().hasInteracted).toBe(sent);
  });

  it('the microphone button listens, shows the wave and placeholder, and sends what was heard', async () => {
    const sendMessage = vi.fn();
    await draw(<CommandInput sendMessage={sendMessage} stop={() => {}} />);
    await click('button[title="Voice input (click to speak)"]');
    expect(controllers[0].startListening).toHaveBeenCalledTimes(1);
    expect($('.voice-wave')!.children).toHaveLength(6);
    expect($('.palette-query')!.getAttribute('placeholder')).toBe('Listening…');
    await act(() => voiceStore.setTranscript('open the'));
    expect($('.palette-query')!.getAttribute('placeholder')).toBe('open the…');
    await click('button[title="Stop listening"]');
    expect(controllers[0].stopListening).toHaveBeenCalledTimes(1);
    await act(() => heard('  open the door '));
    expect(sendMessage.mock.calls).toEqual([['open the door', { spoken: true }]]);
    expect(uiStore.get().hasInteracted).toBe(true);
  });

  it('shows the voice error until it is clicked', async () => {
    await draw(<CommandInput sendMessage={() => {}} stop={() => {}} />);
    await act(() => voiceStore.setError('No microphone was found. Connect one and try again.'));
    expect($('.voice-error')!.textContent).toBe('No microphone was found. Connect one and try again.');
    expect($('.voice-error')!.title).toBe('Click to dismiss');
    await click('.voice-error');
    expect($('.voice-error')).toBeNull();
    expect(voiceStore.get().error).toBeNull();
  });
});

describe('mini bar voice', () => {
  it('listens, shows the transcript as status and sends what was heard without marking the interaction', async () => {
    const sendMessage = vi.fn();
    await draw(<MiniBar sendMessage={sendMessage} />);
    expect($('.mini-status')!.textContent).toBe('Ready');
    await click('button[title="Voice input"]');
    expect($('.mini-status')!.textContent).toBe('Listening…');
    await act(() => voiceStore.setTranscript('what time'));
    expect($('.mini-status')!.textContent).toBe('what time');
    await click('button[title="Stop listening"]');
    await act(() => heard(' what time is it '));
    expect(sendMessage.mock.calls).toEqual([['what time is it', { spoken: true }]]);
    expect(uiStore.get().hasInteracted).toBe(false);
  });

  it('shows a voice error in place of the status until clicked', async () => {
    chatStore.addUserMessage('Earlier question');
    await draw(<MiniBar sendMessage={() => {}} />);
    await act(() => voiceStore.setError('Microphone access was denied. Allow the microphone and try again.'));
    expect($('.mini-error')!.textContent).toBe('Microphone access was denied. Allow the microphone and try again.');
    expect($('.mini-error')!.title).toBe('Microphone access was denied. Allow the microphone and try again.\nClick to dismiss');
    await click('.mini-error');
    expect($('.mini-error')).toBeNull();
    expect($('.mini-status')!.textContent).toBe('Earlier question');
  });
});
