import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  languageNotSupported,
  MIC_DENIED,
  MIC_MISSING,
  MIC_SILENT,
  MIC_UNAVAILABLE,
  RECOGNITION_NOT_ALLOWED,
  RECOGNITION_UNREACHABLE,
  transcriptionFailed,
  TRANSCRIBING_NOTICE,
  WAKE_UNAVAILABLE,
} from '../src/voice/messages';
import type { Recording } from '../src/voice/recorder';
import {
  type BackendWake,
  createSpeechInput,
  type Recognizer,
  type RecognitionErrorEvent,
  type RecognitionResultEvent,
  type TranscribeResult,
} from '../src/voice/speechInput';

/** A scripted stand-in for the webview's recogniser: the test decides what it hears and how it ends. */
function fakeRecognizers() {
  const made: FakeRecognizer[] = [];
  const control = { failStart: false };
  class FakeRecognizer implements Recognizer {
    lang = '';
    continuous = true;
    interimResults = true;
    maxAlternatives = 0;
    onresult: ((event: RecognitionResultEvent) => void) | null = null;
    onerror: ((event: RecognitionErrorEvent) => void) | null = null;
    onend: (() => void) | null = null;
    started = false;
    stopped = false;
    aborted = false;
    constructor() {
      made.push(this);
    }
    start() {
      if (control.failStart) throw new Error('already started');
      this.started = true;
    }
    stop() {
      this.stopped = true;
    }
    abort() {
      this.aborted = true;
      this.fail('aborted');
    }
    hear(...results: [string, boolean][]) {
      this.onresult?.({ results: results.map(([transcript, isFinal]) => Object.assign([{ transcript }], { isFinal })) });
    }
    fail(code: string) {
      this.onerror?.({ error: code });
      this.onend?.();
    }
    end() {
      this.onend?.();
    }
  }
  return { Class: FakeRecognizer, made, control, last: () => made[made.length - 1] };
}

interface Setup {
  recognizer?: boolean;
  canRecord?: boolean;
  /** What opening the microphone says: null when it works. */
  microphone?: string | null;
  sttProvider?: string;
  transcribe?: (audioBase64: string, lang: string) => Promise<TranscribeResult | null>;
  recording?: () => Promise<Recording>;
  backendWake?: BackendWake;
}

function setup(options: Setup = {}) {
  const fakes = fakeRecognizers();
  const recordings: { stop: ReturnType<typeof vi.fn>; finish: (bytes: Uint8Array) => void; fail: (e: Error) => void }[] = [];
  const startRecording = vi.fn(
    options.recording ??
      (async () => {
        let finish!: (bytes: Uint8Array) => void;
        let fail!: (e: Error) => void;
        const finished = new Promise<Uint8Array>((resolve, reject) => {
          finish = resolve;
          fail = reject;
        });
        const entry = { stop: vi.fn(() => finish(Uint8Array.of(82, 73, 70, 70))), finish, fail };
        recordings.push(entry);
        return { stop: entry.stop, finished };
      }),
  );
  const transcribe = vi.fn(options.transcribe ?? (async () => ({ text: 'heard it', error: null })));
  const notice = vi.fn();
  const input = createSpeechInput({
    recognizer: () => (options.recognizer === false ? null : fakes.Class),
    canRecord: () => options.canRecord ?? true,
    startRecording,
    checkMicrophone: async () => options.microphone ?? null,
    transcribe,
    sttProvider: () => options.sttProvider ?? 'browser',
    notice,
    backendWake: options.backendWake,
  });
  return { ...fakes, input, startRecording, recordings, transcribe, notice };
}

/** Lets pending promise callbacks run. */
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('wake phrase loop', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('opens each session with the language, one final alternative, not continuous', () => {
    const s = setup();
    s.input.startWakeWordListening('Hey Zarn', 'de-DE', () => {});
    expect(s.last()).toMatchObject({ lang: 'de-DE', continuous: false, interimResults: false, maxAlternatives: 1, started: true });
  });

  it.each([
    ['a session that ends normally', (r: ReturnType<typeof setup>['made'][number]) => r.end(), 200],
    ['the error "no-speech" (the end after it schedules nothing more)', (r: ReturnType<typeof setup>['made'][number]) => r.fail('no-speech'), 500],
    ['any other error', (r: ReturnType<typeof setup>['made'][number]) => r.fail('bad-grammar'), 500],
    ['the error "aborted"', (r: ReturnType<typeof setup>['made'][number]) => r.fail('aborted'), 2000],
  ])('restarts %s after %s ms, once', (_name, finish, delay) => {
    const s = setup();
    s.input.startWakeWordListening('hey zarn', 'en-US', () => {});
    finish(s.last());
    vi.advanceTimersByTime(delay - 1);
    expect(s.made).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(s.made).toHaveLength(2);
    expect(s.last().started).toBe(true);
    vi.advanceTimersByTime(10_000);
    expect(s.made).toHaveLength(2);
  });

  it('retries 1000 ms after a session that failed to start', () => {
    const s = setup();
    s.control.failStart = true;
    s.input.startWakeWordListening('hey zarn', 'en-US', () => {});
    expect(s.made).toHaveLength(1);
    s.control.failStart = false;
    vi.advanceTimersByTime(999);
    expect(s.made).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(s.made).toHaveLength(2);
    expect(s.last().started).toBe(true);
  });

  const ends: [string, Setup, string, boolean][] = [
    ['service-not-allowed', {}, RECOGNITION_NOT_ALLOWED, false],
    ['network', {}, WAKE_UNAVAILABLE, true],
    ['network', { canRecord: false }, RECOGNITION_UNREACHABLE, false],
    ['not-allowed', { microphone: MIC_DENIED }, MIC_DENIED, false],
    ['not-allowed', { microphone: MIC_MISSING }, MIC_MISSING, false],
    ['not-allowed', { microphone: null }, WAKE_UNAVAILABLE, true],
    ['not-allowed', { canRecord: false }, MIC_DENIED, false],
    ['audio-capture', { microphone: MIC_UNAVAILABLE }, MIC_UNAVAILABLE, false],
    ['audio-capture', { microphone: null }, WAKE_UNAVAILABLE, true],
    ['audio-capture', { canRecord: false }, MIC_UNAVAILABLE, false],
  ];
  it.each(ends)('ends for good on "%s" with %o, saying: %s', async (code, options, reason, givenUp) => {
    const s = setup(options);
    const ended = vi.fn();
    s.input.startWakeWordListening('hey zarn', 'en-US', () => {}, ended);
    s.last().fail(code);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(s.made).toHaveLength(1);
    expect(ended.mock.calls).toEqual([[reason]]);
    expect(s.input.isWakeWordSupported()).toBe(!givenUp);
  });

  it('a loop turned off while the microphone is checked ends without a word', async () => {
    const s = setup();
    const ended = vi.fn();
    s.input.startWakeWordListening('hey zarn', 'en-US', () => {}, ended);
    s.last().fail('not-allowed');
    s.input.stopWakeWordListening();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ended).not.toHaveBeenCalled();
  });

  it('after "network" the recogniser is given up: no wake word, and listening records', async () => {
    vi.useRealTimers();
    const s = setup();
    s.input.startWakeWordListening('hey zarn', 'en-US', () => {});
    s.last().fail('network');
    expect(s.input.isWakeWordSupported()).toBe(false);
    expect(s.input.isSupported()).toBe(true);
    const done = s.input.startListening('en-US', () => {});
    await settle();
    expect(s.made).toHaveLength(1);
    expect(s.startRecording).toHaveBeenCalledTimes(1);
    expect(s.notice.mock.calls).toEqual([[TRANSCRIBING_NOTICE]]);
    s.input.stop();
    await done;
  });

  it('stops: aborts the current session and restarts no more', () => {
    const s = setup();
    s.input.startWakeWordListening('hey zarn', 'en-US', () => {});
    const first = s.last();
    s.input.stopWakeWordListening();
    expect(first.aborted).toBe(true);
    vi.advanceTimersByTime(60_000);
    expect(s.made).toHaveLength(1);
  });

  it('stops also while a restart is pending', () => {
    const s = setup();
    s.input.startWakeWordListening('hey zarn', 'en-US', () => {});
    s.last().end();
    s.input.stopWakeWordListening();
    vi.advanceTimersByTime(60_000);
    expect(s.made).toHaveLength(1);
  });

  it.each([
    ['Hey Zarn open the browser', 'open the browser'],
    ['hey zarn', ''],
    ['hey zarn ok', 'ok'],
    ['  HEY ZARN  ', ''],
    ['Hey Zarn, what time is it', ', what time is it'],
    ['well hey zarn hey zarn stop', 'well   stop'],
  ])('hears "%s" as the command "%s"', (heard, command) => {
    const s = setup();
    const onCommand = vi.fn();
    s.input.startWakeWordListening('hey zarn', 'en-US', onCommand);
    s.last().hear([heard, true]);
    expect(onCommand.mock.calls).toEqual([[command]]);
  });

  it('takes the first result holding the phrase and ignores text without it', () => {
    const s = setup();
    const onCommand = vi.fn();
    s.input.startWakeWordListening('hey zarn', 'en-US', onCommand);
    s.last().hear(['open the door', true]);
    expect(onCommand).not.toHaveBeenCalled();
    s.last().hear(['nothing', true], ['hey zarn first', true], ['hey zarn second', true]);
    expect(onCommand.mock.calls).toEqual([['first']]);
  });

  it('does not run without a recogniser', () => {
    const s = setup({ recognizer: false });
    expect(s.input.isWakeWordSupported()).toBe(false);
    s.input.startWakeWordListening('hey zarn', 'en-US', () => {});
    expect(s.made).toHaveLength(0);
  });
});

/** The backend's listener as the page sees it: the test plays its events. */
function fakeBackendWake(options: { available?: boolean; refuse?: string } = {}) {
  let handlers: Parameters<BackendWake['listen']>[0] | null = null;
  const wake = {
    available: () => options.available ?? true,
    start: vi.fn(async (language: string) => {
      void language;
      if (options.refuse) throw new Error(options.refuse);
    }),
    stop: vi.fn(),
    listen: vi.fn((h: Parameters<BackendWake['listen']>[0]) => {
      handlers = h;
      return () => {
        handlers = null;
      };
    }),
  };
  return { wake, emit: () => handlers };
}

describe('wake phrase loop on the backend', () => {
  it('is used without a recogniser: phrase, command without the phrase, errors that do and do not end it', async () => {
    const backend = fakeBackendWake();
    const s = setup({ recognizer: false, backendWake: backend.wake });
    expect(s.input.isWakeWordSupported()).toBe(true);
    const commands: string[] = [];
    const phases: string[] = [];
    const ended = vi.fn();
    s.input.startWakeWordListening('hey zarn', 'de-DE', (c) => commands.push(c), ended, (p) => phases.push(p));
    expect(backend.wake.start).toHaveBeenCalledWith('de-DE');
    backend.emit()!.heard();
    backend.emit()!.command('Hey Zarn open my files');
    backend.emit()!.error('Transcription failed: quota', false);
    expect(commands).toEqual(['open my files']);
    expect(phases).toEqual(['heard', 'done', 'done']);
    expect(s.notice.mock.calls).toEqual([['Transcription failed: quota']]);
    expect(ended).not.toHaveBeenCalled();
    backend.emit()!.error('The microphone stopped: gone', true);
    expect(ended).toHaveBeenCalledWith('The microphone stopped: gone');
    expect(backend.emit()).toBeNull();
    expect(backend.wake.stop).toHaveBeenCalledTimes(1);
    await settle();
  });

  it('a microphone the backend cannot open ends the loop with its reason; stopping releases it', async () => {
    const refused = fakeBackendWake({ refuse: 'No sound server is running' });
    const s = setup({ recognizer: false, backendWake: refused.wake });
    const ended = vi.fn();
    s.input.startWakeWordListening('hey zarn', 'en-US', () => {}, ended);
    await settle();
    expect(ended).toHaveBeenCalledWith('No sound server is running');

    const backend = fakeBackendWake();
    const t = setup({ recognizer: false, backendWake: backend.wake });
    const commands: string[] = [];
    t.input.startWakeWordListening('hey zarn', 'en-US', (c) => commands.push(c));
    t.input.stopWakeWordListening();
    expect(backend.wake.stop).toHaveBeenCalledTimes(1);
    expect(backend.emit()).toBeNull();
    // Not offered when the backend has no speech model either.
    expect(setup({ recognizer: false, backendWake: fakeBackendWake({ available: false }).wake }).input.isWakeWordSupported()).toBe(false);
  });

  it('takes over when the recogniser fails with "network", and the recogniser stays quiet after', async () => {
    vi.useFakeTimers();
    const backend = fakeBackendWake();
    const s = setup({ backendWake: backend.wake });
    const ended = vi.fn();
    s.input.startWakeWordListening('hey zarn', 'en-US', () => {}, ended);
    s.last().fail('network');
    expect(ended).not.toHaveBeenCalled();
    expect(backend.wake.start).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(5000);
    expect(s.made).toHaveLength(1);
    expect(s.input.isWakeWordSupported()).toBe(true);
    vi.useRealTimers();
  });
});

describe('microphone recognition with the webview recogniser', () => {
  it('sets the language, interim results only with an interim callback, not continuous', () => {
    const s = setup();
    void s.input.startListening('fr-FR', () => {});
    expect(s.last()).toMatchObject({ lang: 'fr-FR', continuous: false, interimResults: false, started: true });
    void s.input.startListening('fr-FR', () => {}, () => {});
    expect(s.last().interimResults).toBe(true);
  });

  it('passes interim text, then the final text, and ends with the session', async () => {
    const s = setup();
    const onFinal = vi.fn();
    const onInterim = vi.fn();
    const done = s.input.startListening('en-US', onFinal, onInterim);
    s.last().hear(['open the wea', false]);
    expect(onInterim.mock.calls).toEqual([['open the wea']]);
    expect(onFinal).not.toHaveBeenCalled();
    s.last().hear(['open ', true], ['the weather', true], ['and', false]);
    expect(onInterim.mock.calls).toEqual([['open the wea'], ['and']]);
    expect(onFinal.mock.calls).toEqual([['open the weather']]);
    s.last().end();
    await expect(done).resolves.toBeUndefined();
    expect(s.startRecording).not.toHaveBeenCalled();
  });

  it('stop lets the recogniser deliver what it heard', async () => {
    const s = setup();
    const onFinal = vi.fn();
    const done = s.input.startListening('en-US', onFinal);
    s.input.stop();
    expect(s.last().stopped).toBe(true);
    s.last().hear(['late words', true]);
    s.last().end();
    await done;
    expect(onFinal.mock.calls).toEqual([['late words']]);
  });

  it.each([
    ['no-speech', null],
    ['aborted', null],
    ['service-not-allowed', RECOGNITION_NOT_ALLOWED],
    ['language-not-supported', languageNotSupported('xx-YY')],
    ['bad-grammar', 'bad-grammar'],
  ])('the error "%s" fails with %s', async (code, message) => {
    const s = setup();
    const done = s.input.startListening('xx-YY', () => {});
    s.last().fail(code);
    if (message === null) await expect(done).resolves.toBeUndefined();
    else await expect(done).rejects.toThrow(message);
  });

  it.each(['network', 'audio-capture', 'not-allowed'])('a recogniser failing with "%s" goes on recording, says so once, and is not used again', async (code) => {
    const s = setup();
    const onFinal = vi.fn();
    const first = s.input.startListening('en-GB', onFinal);
    s.last().fail(code);
    await settle();
    expect(s.notice.mock.calls).toEqual([[TRANSCRIBING_NOTICE]]);
    expect(s.startRecording).toHaveBeenCalledTimes(1);
    s.input.stop();
    await first;
    expect(s.transcribe.mock.calls).toEqual([['UklGRg==', 'en-GB']]);
    expect(onFinal.mock.calls).toEqual([['heard it']]);

    const second = s.input.startListening('en-GB', onFinal);
    await settle();
    expect(s.made).toHaveLength(1);
    expect(s.startRecording).toHaveBeenCalledTimes(2);
    s.input.stop();
    await second;
    expect(s.notice).toHaveBeenCalledTimes(1);
  });

  it('a microphone that fails after the recogniser says so, keeps the recogniser and gives no notice', async () => {
    const s = setup({ recording: async () => Promise.reject(new Error(MIC_MISSING)) });
    const done = s.input.startListening('en-US', () => {});
    s.last().fail('not-allowed');
    await expect(done).rejects.toThrow(MIC_MISSING);
    expect(s.notice).not.toHaveBeenCalled();
    expect(s.input.isWakeWordSupported()).toBe(true);
  });

  it('does not record when stopped before the recogniser failed with "network"', async () => {
    const s = setup();
    const done = s.input.startListening('en-US', () => {});
    s.input.stop();
    s.last().fail('network');
    await done;
    expect(s.startRecording).not.toHaveBeenCalled();
  });

  it.each([
    ['network', RECOGNITION_UNREACHABLE],
    ['audio-capture', MIC_UNAVAILABLE],
    ['not-allowed', MIC_DENIED],
  ])('says so when the recogniser fails with "%s" and nothing can record', async (code, message) => {
    const s = setup({ canRecord: false });
    const done = s.input.startListening('en-US', () => {});
    s.last().fail(code);
    await expect(done).rejects.toThrow(message);
    expect(s.input.isSupported()).toBe(true);
  });
});

describe('microphone recognition by recording and transcription', () => {
  it.each([
    ['"browser" with a recogniser uses the recogniser', { sttProvider: 'browser' }, false],
    ['"openai" records even with a recogniser', { sttProvider: 'openai' }, true],
    ['any other provider records', { sttProvider: 'whisper-local' }, true],
    ['no recogniser records', { recognizer: false }, true],
  ])('%s', async (_name, options, records) => {
    const s = setup(options);
    const done = s.input.startListening('en-US', () => {});
    await settle();
    expect(s.startRecording).toHaveBeenCalledTimes(records ? 1 : 0);
    expect(s.made).toHaveLength(records ? 0 : 1);
    s.input.stop();
    s.last()?.end();
    await done;
    expect(s.notice).not.toHaveBeenCalled();
  });

  it.each([
    ['a recogniser', { recognizer: true, canRecord: false }, true],
    ['capture only', { recognizer: false, canRecord: true }, true],
    ['neither', { recognizer: false, canRecord: false }, false],
    ['a recogniser but transcription chosen, without capture', { sttProvider: 'openai', canRecord: false }, false],
  ])('is supported with %s: %s', (_name, options, supported) => {
    expect(setup(options).input.isSupported()).toBe(supported);
  });

  const transcriptions: [string, Setup, string | null, string[]][] = [
    ['text', { transcribe: async () => ({ text: 'open mail', error: null }) }, null, ['open mail']],
    ['an error', { transcribe: async () => ({ text: '', error: 'No OpenAI API key set for Whisper' }) }, 'No OpenAI API key set for Whisper', []],
    ['neither', { transcribe: async () => ({ text: '', error: null }) }, null, []],
    ['nothing at all', { transcribe: async () => null }, null, []],
    ['a failing call', { transcribe: async () => Promise.reject('the backend cannot be reached') }, transcriptionFailed('the backend cannot be reached'), []],
  ];
  it.each(transcriptions)('a transcription with %s', async (_name, options, failure, finals) => {
    const s = setup({ recognizer: false, ...options });
    const onFinal = vi.fn();
    const done = s.input.startListening('en-US', onFinal);
    await settle();
    s.input.stop();
    if (failure === null) await expect(done).resolves.toBeUndefined();
    else await expect(done).rejects.toThrow(failure);
    expect(onFinal.mock.calls).toEqual(finals.map((f) => [f]));
  });

  it.each([
    ['a microphone that cannot be opened', async () => Promise.reject(new Error(MIC_DENIED)), MIC_DENIED],
    ['a recording without sound', async () => ({ stop: () => {}, finished: Promise.reject(new Error(MIC_SILENT)) }), MIC_SILENT],
  ])('%s fails with its sentence and sends nothing', async (_name, recording, message) => {
    const s = setup({ recognizer: false, recording });
    await expect(s.input.startListening('en-US', () => {})).rejects.toThrow(message);
    expect(s.transcribe).not.toHaveBeenCalled();
  });

  it('a stop while the microphone opens discards the recording', async () => {
    let open!: (r: Recording) => void;
    const stop = vi.fn();
    const s = setup({ recognizer: false, recording: () => new Promise((r) => (open = r)) });
    const done = s.input.startListening('en-US', () => {});
    s.input.stop();
    open({ stop, finished: Promise.resolve(Uint8Array.of(1)) });
    await done;
    expect(stop).toHaveBeenCalled();
    expect(s.transcribe).not.toHaveBeenCalled();
  });
});
