import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSpeechOutput } from '../src/voice/speechOutput';

class FakeUtterance {
  rate = 0;
  pitch = 0;
  volume = 0;
  onend: (() => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(public text: string) {}
}

/** The browser synthesiser: records what it was asked to say and ends each utterance when told. */
function fakeSynth() {
  const spoken: FakeUtterance[] = [];
  const synth = {
    speaking: false,
    cancel: vi.fn(),
    speak: vi.fn((u: FakeUtterance) => spoken.push(u)),
  };
  return { synth, spoken };
}

/** A playback context whose decoding and playing the test controls. */
function fakeContext(options: { decode?: 'ok' | 'fail'; state?: AudioContextState; resumes?: boolean } = {}) {
  const played: unknown[] = [];
  const decoded: Uint8Array[] = [];
  const ctx = {
    state: options.state ?? 'running',
    destination: {},
    resume: vi.fn(() => {
      if (options.resumes === false) return new Promise<void>(() => {});
      ctx.state = 'running';
      return Promise.resolve();
    }),
    decodeAudioData: vi.fn(async (data: ArrayBuffer) => {
      decoded.push(new Uint8Array(data));
      if (options.decode === 'fail') throw new DOMException('Unable to decode audio data', 'EncodingError');
      return { duration: 1 };
    }),
    createBufferSource: vi.fn(() => {
      const source = {
        buffer: null as unknown,
        onended: null as null | (() => void),
        connect: vi.fn(),
        start: vi.fn(() => {
          played.push(source.buffer);
          queueMicrotask(() => source.onended?.());
        }),
      };
      return source;
    }),
  };
  return { ctx, played, decoded };
}

beforeEach(() => vi.stubGlobal('SpeechSynthesisUtterance', FakeUtterance));
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function setup(result: () => Promise<unknown>, context = fakeContext()) {
  const { synth, spoken } = fakeSynth();
  const synthesise = vi.fn(result);
  const makeAudioContext = vi.fn(() => context.ctx as unknown as AudioContext);
  const output = createSpeechOutput({ synthesise, synth: () => synth as unknown as SpeechSynthesis, makeAudioContext });
  /** Starts speaking and ends any browser utterance as soon as it is asked for. */
  const speak = async (text: string, provider: string, voiceId: string) => {
    const done = output.speak(text, provider, voiceId);
    await vi.waitFor(() => {
      if (spoken.length === 0 && context.played.length === 0) throw new Error('nothing spoken yet');
    });
    spoken.at(-1)?.onend?.();
    await done;
  };
  return { output, synth, spoken, synthesise, makeAudioContext, speak, ...context };
}

const mp3Base64 = btoa('ID3\u0004\u0000fake audio');

describe('speech output', () => {
  it('speaks with the browser at rate 1, pitch 1.1, volume 1, after cancelling what it said', async () => {
    const s = setup(async () => null);
    await s.speak('Hello there', 'browser', 'voice-7');
    expect(s.synthesise).not.toHaveBeenCalled();
    expect(s.synth.cancel).toHaveBeenCalled();
    expect(s.spoken.map(({ text, rate, pitch, volume }) => ({ text, rate, pitch, volume }))).toEqual([
      { text: 'Hello there', rate: 1, pitch: 1.1, volume: 1 },
    ]);
  });

  it('finishes browser speech on its error too', async () => {
    const s = setup(async () => null);
    const done = s.output.speak('Hi', 'browser', '');
    s.spoken[0].onerror?.();
    await expect(done).resolves.toBeUndefined();
  });

  it('plays ElevenLabs audio through one playback context and does not use the browser', async () => {
    const s = setup(async () => ({ audioBase64: mp3Base64, error: null }));
    await s.speak('Hello', 'elevenlabs', 'voice-7');
    await s.speak('Again', 'elevenlabs', 'voice-7');
    expect(s.synthesise.mock.calls).toEqual([
      ['Hello', 'voice-7'],
      ['Again', 'voice-7'],
    ]);
    expect(new TextDecoder().decode(s.decoded[0])).toBe('ID3\u0004\u0000fake audio');
    expect(s.played).toHaveLength(2);
    expect(s.makeAudioContext).toHaveBeenCalledTimes(1);
    expect(s.spoken).toEqual([]);
  });

  it('starts a suspended playback context before playing', async () => {
    const s = setup(async () => ({ audioBase64: mp3Base64, error: null }), fakeContext({ state: 'suspended' }));
    await s.speak('Hello', 'elevenlabs', 'voice-7');
    expect(s.ctx.resume).toHaveBeenCalled();
    expect(s.played).toHaveLength(1);
  });

  it.each([
    ['an empty result', async () => ({ audioBase64: '', error: null }), fakeContext()],
    ['an error', async () => ({ audioBase64: mp3Base64, error: 'ElevenLabs error 401 Unauthorized' }), fakeContext()],
    ['no key', async () => ({ audioBase64: '', error: 'No ElevenLabs API key' }), fakeContext()],
    ['no result', async () => null, fakeContext()],
    ['a failing call', async () => Promise.reject('the backend cannot be reached'), fakeContext()],
    ['audio that is not base64', async () => ({ audioBase64: '%%not base64%%', error: null }), fakeContext()],
    ['audio that cannot be decoded', async () => ({ audioBase64: mp3Base64, error: null }), fakeContext({ decode: 'fail' })],
  ])('falls back to the browser on %s', async (_name, result, context) => {
    const s = setup(result, context);
    await s.speak('Fallback text', 'elevenlabs', 'voice-7');
    expect(s.spoken.map((u) => u.text)).toEqual(['Fallback text']);
    expect(s.played).toEqual([]);
  });

  it('falls back to the browser when playback cannot start', async () => {
    vi.useFakeTimers();
    const s = setup(async () => ({ audioBase64: mp3Base64, error: null }), fakeContext({ state: 'suspended', resumes: false }));
    const done = s.output.speak('Stuck', 'elevenlabs', 'voice-7');
    await vi.advanceTimersByTimeAsync(1500);
    expect(s.spoken.map((u) => u.text)).toEqual(['Stuck']);
    s.spoken[0].onend?.();
    await done;
    expect(s.played).toEqual([]);
  });

  it('asks ElevenLabs only with a voice id', async () => {
    const s = setup(async () => ({ audioBase64: mp3Base64, error: null }));
    await s.speak('No voice', 'elevenlabs', '');
    expect(s.synthesise).not.toHaveBeenCalled();
    expect(s.spoken.map((u) => u.text)).toEqual(['No voice']);
  });

  it('stop cancels browser speech; speaking follows the browser', () => {
    const s = setup(async () => null);
    s.synth.speaking = true;
    expect(s.output.isSpeaking()).toBe(true);
    s.output.stop();
    expect(s.synth.cancel).toHaveBeenCalledTimes(1);
  });
});
