import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createEmotionDriver } from '../src/chat/emotions';
import { createEmotionStore } from '../src/stores/emotion';
import { createVoiceStore } from '../src/stores/voice';
import { createSpeechVoiceController, VOICE_UNSUPPORTED, WAKE_UNAVAILABLE, type VoiceSettings } from '../src/voice/controller';
import type { SpeechInput } from '../src/voice/speechInput';
import type { SpeechOutput } from '../src/voice/types';

function setup(options: { supported?: boolean; wake?: boolean; settings?: Partial<VoiceSettings> } = {}) {
  const voice = createVoiceStore();
  const emotion = createEmotionStore();
  let listening: {
    onFinal: (text: string) => void;
    onInterim?: (text: string) => void;
    resolve: () => void;
    reject: (e: unknown) => void;
  } | null = null;
  let wake: {
    onCommand: (c: string) => void;
    onEnded?: (reason: string) => void;
    onPhrase?: (state: 'heard' | 'done') => void;
  } | null = null;
  const input = {
    startListening: vi.fn((_lang: string, onFinal: (t: string) => void, onInterim?: (t: string) => void) =>
      new Promise<void>((resolve, reject) => (listening = { onFinal, onInterim, resolve, reject })),
    ),
    startWakeWordListening: vi.fn(
      (_p: string, _l: string, onCommand: (c: string) => void, onEnded?: (r: string) => void, onPhrase?: (state: 'heard' | 'done') => void) => {
        wake = { onCommand, onEnded, onPhrase };
      },
    ),
    stopWakeWordListening: vi.fn(),
    stop: vi.fn(),
    isSupported: () => options.supported ?? true,
    isWakeWordSupported: () => options.wake ?? true,
  } satisfies SpeechInput;
  const output: SpeechOutput = { speak: vi.fn(async () => {}), stop: vi.fn(), isSpeaking: () => false };
  const onWakeCommand = vi.fn();
  const controller = createSpeechVoiceController({
    voice,
    emotions: createEmotionDriver(emotion),
    input,
    output,
    settings: () => ({ ttsProvider: 'elevenlabs', elevenlabsVoiceId: 'voice-7', ...options.settings }),
    onWakeCommand,
  });
  return {
    voice,
    emotion,
    input,
    output,
    controller,
    onWakeCommand,
    listening: () => listening!,
    wake: () => wake!,
  };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('voice controller: listening', () => {
  it('reports a missing speech input and does not listen', () => {
    const s = setup({ supported: false });
    s.controller.startListening(() => {});
    expect(s.voice.get()).toMatchObject({ error: VOICE_UNSUPPORTED, isListening: false });
    expect(s.input.startListening).not.toHaveBeenCalled();
  });

  it('listens with the voice language (en-US when missing), surprised for 500 ms', () => {
    const s = setup({ settings: { voiceLanguage: 'de-DE' } });
    s.voice.setTranscript('old');
    s.controller.startListening(() => {});
    expect(s.input.startListening.mock.calls[0][0]).toBe('de-DE');
    expect(s.voice.get()).toMatchObject({ isListening: true, transcript: '' });
    expect(s.emotion.get().emotion).toBe('surprised');
    vi.advanceTimersByTime(500);
    expect(s.emotion.get().emotion).toBe('idle');
  });

  it('uses en-US without a voice language', () => {
    const s = setup();
    s.controller.startListening(() => {});
    expect(s.input.startListening.mock.calls[0][0]).toBe('en-US');
  });

  it('shows interim text, then the final text ends listening and goes to the view', async () => {
    const s = setup();
    const onText = vi.fn();
    s.controller.startListening(onText);
    s.listening().onInterim!('open the');
    expect(s.voice.get()).toMatchObject({ transcript: 'open the', isListening: true });
    s.listening().onFinal('open the door');
    expect(s.voice.get()).toMatchObject({ transcript: 'open the door', isListening: false });
    expect(onText.mock.calls).toEqual([['open the door']]);
    s.listening().resolve();
    await flush();
    expect(s.voice.get().error).toBeNull();
  });

  it.each([
    ['network', new Error('network'), null],
    ['aborted', new Error('aborted'), null],
    ['a sentence', new Error('No microphone was found. Connect one and try again.'), 'No microphone was found. Connect one and try again.'],
    ['a name without a message', { name: 'NotAllowedError', message: '' }, 'NotAllowedError'],
    ['a plain text', 'No OpenAI API key set for Whisper', 'No OpenAI API key set for Whisper'],
  ])('a failure with %s shows %s', async (_name, failure, shown) => {
    const s = setup();
    s.controller.startListening(() => {});
    s.listening().reject(failure);
    await flush();
    expect(s.voice.get()).toMatchObject({ error: shown, isListening: false });
  });

  it('stops at once and lets the speech input finish what it heard', async () => {
    const s = setup();
    const onText = vi.fn();
    s.controller.startListening(onText);
    s.controller.stopListening();
    expect(s.voice.get().isListening).toBe(false);
    expect(s.input.stop).toHaveBeenCalled();
    s.listening().onFinal('late');
    expect(onText.mock.calls).toEqual([['late']]);
  });

  it('an older recognition that ends late leaves a newer one listening', async () => {
    const s = setup();
    s.controller.startListening(() => {});
    const first = s.listening();
    s.controller.stopListening();
    s.controller.startListening(() => {});
    first.resolve();
    await flush();
    expect(s.voice.get().isListening).toBe(true);
  });
});

describe('voice controller: wake word', () => {
  it('reports that the wake word is unavailable without a recogniser', () => {
    const s = setup({ wake: false });
    s.controller.startWakeWord();
    expect(s.voice.get()).toMatchObject({ error: WAKE_UNAVAILABLE, isWakeWordActive: false });
    expect(s.input.startWakeWordListening).not.toHaveBeenCalled();
  });

  it('starts once with the phrase, surprised for 600 ms per command, which goes to the view', () => {
    const s = setup();
    s.controller.startWakeWord();
    s.controller.startWakeWord();
    expect(s.input.startWakeWordListening).toHaveBeenCalledTimes(1);
    expect(s.input.startWakeWordListening.mock.calls[0].slice(0, 2)).toEqual(['hey zarn', 'en-US']);
    expect(s.voice.get().isWakeWordActive).toBe(true);
    s.wake().onCommand('open mail');
    expect(s.onWakeCommand.mock.calls).toEqual([['open mail']]);
    expect(s.emotion.get().emotion).toBe('surprised');
    vi.advanceTimersByTime(599);
    expect(s.emotion.get().emotion).toBe('surprised');
    vi.advanceTimersByTime(1);
    expect(s.emotion.get().emotion).toBe('idle');
  });

  it('listens visibly from a phrase heard apart from its command until the command is over or the loop stops', () => {
    const s = setup();
    s.controller.startWakeWord();
    s.wake().onPhrase!('heard');
    expect(s.voice.get().isListening).toBe(true);
    s.wake().onPhrase!('done');
    s.wake().onCommand('open my files');
    expect(s.voice.get().isListening).toBe(false);
    expect(s.onWakeCommand).toHaveBeenCalledWith('open my files');
    s.wake().onPhrase!('heard');
    s.controller.stopWakeWord();
    expect(s.voice.get()).toMatchObject({ isListening: false, isWakeWordActive: false });
  });

  it('a loop that ends by itself turns the button off and says why', () => {
    const s = setup();
    s.controller.startWakeWord();
    s.wake().onEnded!('Microphone access was denied. Allow the microphone and try again.');
    expect(s.voice.get()).toMatchObject({
      isWakeWordActive: false,
      error: 'Microphone access was denied. Allow the microphone and try again.',
    });
    s.controller.startWakeWord();
    expect(s.input.startWakeWordListening).toHaveBeenCalledTimes(2);
  });

  it('stops the loop, and the view going away stops loop and listening', () => {
    const s = setup();
    s.controller.startWakeWord();
    s.controller.stopWakeWord();
    expect(s.voice.get().isWakeWordActive).toBe(false);
    expect(s.input.stopWakeWordListening).toHaveBeenCalledTimes(1);

    s.controller.startWakeWord();
    s.controller.startListening(() => {});
    s.controller.dispose();
    expect(s.input.stopWakeWordListening).toHaveBeenCalledTimes(2);
    expect(s.input.stop).toHaveBeenCalledTimes(1);
    expect(s.voice.get()).toMatchObject({ isWakeWordActive: false, isListening: false });
  });

  it('going away without a loop or a recognition leaves the other view\'s state alone', () => {
    const s = setup();
    s.voice.setIsWakeWordActive(true);
    s.voice.setIsListening(true);
    s.controller.dispose();
    expect(s.input.stop).not.toHaveBeenCalled();
    expect(s.input.stopWakeWordListening).not.toHaveBeenCalled();
    expect(s.voice.get()).toMatchObject({ isWakeWordActive: true, isListening: true });
  });
});

describe('voice controller: speaking', () => {
  it('speaks with the chosen voice, speaking while it lasts', async () => {
    const s = setup();
    let finish!: () => void;
    vi.mocked(s.output.speak).mockImplementation(() => new Promise<void>((r) => (finish = r)));
    const spoken = s.controller.speak('Hello');
    expect(s.output.speak).toHaveBeenCalledWith('Hello', 'elevenlabs', 'voice-7');
    expect(s.voice.get().isSpeaking).toBe(true);
    expect(s.emotion.get().emotion).toBe('speaking');
    finish();
    await spoken;
    expect(s.voice.get().isSpeaking).toBe(false);
    expect(s.emotion.get().emotion).toBe('idle');
  });

  it('ends speaking also when the speech fails, and stopSpeaking clears it', async () => {
    const s = setup();
    vi.mocked(s.output.speak).mockRejectedValueOnce(new Error('boom'));
    await expect(s.controller.speak('Hello')).rejects.toThrow('boom');
    expect(s.voice.get().isSpeaking).toBe(false);
    s.voice.setIsSpeaking(true);
    s.controller.stopSpeaking();
    expect(s.output.stop).toHaveBeenCalled();
    expect(s.voice.get().isSpeaking).toBe(false);
  });
});
