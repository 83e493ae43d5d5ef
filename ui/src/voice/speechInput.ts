import {
  RECOGNITION_UNREACHABLE,
  recognitionErrorText,
  transcriptionFailed,
  TRANSCRIBING_NOTICE,
  WAKE_UNAVAILABLE,
} from './messages';
import type { StartRecording } from './recorder';
import { bytesToBase64 } from './wav';

// The parts of the Web Speech API's recogniser the page uses.
export interface RecognitionAlternative {
  transcript: string;
}
export interface RecognitionResult {
  readonly isFinal: boolean;
  readonly length: number;
  [index: number]: RecognitionAlternative;
}
export interface RecognitionResultEvent {
  readonly results: ArrayLike<RecognitionResult>;
}
export interface RecognitionErrorEvent {
  readonly error: string;
}
export interface Recognizer {
  lang: string;
  continuous: boolean;
  interimResults: boolean;
  maxAlternatives: number;
  onresult: ((event: RecognitionResultEvent) => void) | null;
  onerror: ((event: RecognitionErrorEvent) => void) | null;
  onend: (() => void) | null;
  start(): void;
  stop(): void;
  abort(): void;
}
export type RecognizerClass = new () => Recognizer;

/** The webview's recogniser class, standard or vendor-prefixed; null where there is none. */
export function browserRecognizer(): RecognizerClass | null {
  if (typeof window === 'undefined') return null;
  const w = window as unknown as { SpeechRecognition?: RecognizerClass; webkitSpeechRecognition?: RecognizerClass };
  return w.SpeechRecognition ?? w.webkitSpeechRecognition ?? null;
}

export interface TranscribeResult {
  text?: unknown;
  error?: unknown;
}

/** The backend's offline wake phrase listener (the desktop window has no recogniser). */
export interface BackendWake {
  /** Whether the backend can listen for the phrase (its speech model is installed). */
  available(): boolean;
  /** Opens the backend's microphone; rejects with the sentence saying why it cannot. */
  start(language: string): Promise<void>;
  stop(): void;
  /** Subscribes to the listener's events; answers the unsubscribe. */
  listen(handlers: {
    heard(): void;
    command(text: string): void;
    error(message: string, fatal: boolean): void;
  }): () => void;
}

export interface SpeechInputDeps {
  recognizer: () => RecognizerClass | null;
  canRecord: () => boolean;
  startRecording: StartRecording;
  /** Opens and releases the microphone: null when it works, else the sentence saying why not. */
  checkMicrophone: () => Promise<string | null>;
  /** "voice:transcribe" through the bridge. */
  transcribe: (audioBase64: string, lang: string) => Promise<TranscribeResult | null>;
  /** The chosen speech-to-text provider; anything but "browser" always records. */
  sttProvider: () => string;
  /** Says something to the user once (in the voice error bubble). */
  notice: (text: string) => void;
  /** The backend's listener, used where the webview has no working recogniser. */
  backendWake?: BackendWake;
}

/** Why a wake loop ended for good, as the sentence to show. */
export type WakeLoopEnd = string;

export interface SpeechInput {
  /** One recognition. Settles when it ends: quietly, or failing with a sentence as the message. */
  startListening(language: string, onFinal: (text: string) => void, onInterim?: (text: string) => void): Promise<void>;
  /**
   * The always-on loop; `onEnded` is told when it ends by itself and will not restart. Where
   * the phrase is spotted apart from the command (the backend's listener), `onPhrase` hears
   * "heard" when the phrase was spoken and "done" once the command that followed is over.
   */
  startWakeWordListening(
    phrase: string,
    language: string,
    onCommand: (command: string) => void,
    onEnded?: (reason: WakeLoopEnd) => void,
    onPhrase?: (state: 'heard' | 'done') => void,
  ): void;
  stopWakeWordListening(): void;
  stop(): void;
  isSupported(): boolean;
  isWakeWordSupported(): boolean;
}

/**
 * Recogniser errors after which the page records instead, where it can: "network" (the
 * recogniser's service is out of reach, as in Debian's Chromium), "audio-capture" and
 * "not-allowed" (the recogniser gets no sound, while the page's own capture may: Chromium's
 * recogniser says so with fake devices, and also without any device, where capture then names
 * the real cause).
 */
const UNUSABLE = new Set(['network', 'audio-capture', 'not-allowed']);

export const WAKE_RESTART_MS = { ended: 200, error: 500, failedStart: 1000, aborted: 2000 } as const;

/** Every occurrence of the phrase removed (the text is lower case already); spaces trimmed. */
export function commandAfterPhrase(heard: string, phrase: string): string {
  return heard.split(phrase).join('').trim();
}

/** The command of the first result that holds the phrase, or null. */
export function findWakeCommand(results: ArrayLike<RecognitionResult>, phrase: string): string | null {
  for (let i = 0; i < results.length; i++) {
    const heard = (results[i][0]?.transcript ?? '').toLowerCase().trim();
    if (heard.includes(phrase)) return commandAfterPhrase(heard, phrase);
  }
  return null;
}

export function createSpeechInput(deps: SpeechInputDeps): SpeechInput {
  // Set once the recogniser failed where recording then worked: from then on speech is
  // recorded and sent for transcription, for the rest of the page's life.
  let recognizerBroken = false;
  let noticeGiven = false;
  // Each startListening gets a number; stop() moves it on so late callbacks of a stopped
  // session do nothing.
  let session = 0;
  let recognizer: Recognizer | null = null;
  let recording: { stop(): void } | null = null;

  let wakeGeneration = 0;
  let wakeActive = false;
  let wakeSession: Recognizer | null = null;
  let wakeRestart: ReturnType<typeof setTimeout> | null = null;
  // The backend loop's unsubscribe while it runs.
  let backendLoop: (() => void) | null = null;

  const browserWake = () => deps.recognizer() !== null && !recognizerBroken;
  const backendWake = () => deps.backendWake?.available() === true;

  const usesRecognizer = () => deps.sttProvider() === 'browser' && !recognizerBroken && deps.recognizer() !== null;

  /** The webview's recogniser; resolves with the error code of an unusable recogniser. */
  function recognise(
    Recognizer: RecognizerClass,
    language: string,
    onFinal: (text: string) => void,
    onInterim?: (text: string) => void,
  ): Promise<'ended' | { unusable: string }> {
    return new Promise((resolve, reject) => {
      const rec = new Recognizer();
      rec.lang = language;
      rec.continuous = false;
      rec.interimResults = onInterim !== undefined;
      let settled = false;
      const settle = (act: () => void) => {
        if (settled) return;
        settled = true;
        if (recognizer === rec) recognizer = null;
        act();
      };
      rec.onresult = (event) => {
        let finalText = '';
        let interim = '';
        for (let i = 0; i < event.results.length; i++) {
          const result = event.results[i];
          const text = result[0]?.transcript ?? '';
          if (result.isFinal) finalText += text;
          else interim += text;
        }
        if (interim !== '') onInterim?.(interim);
        if (finalText !== '') onFinal(finalText);
      };
      rec.onerror = (event) => {
        const code = event.error;
        if (UNUSABLE.has(code) && deps.canRecord()) settle(() => resolve({ unusable: code }));
        else if (code === 'network') settle(() => reject(new Error(RECOGNITION_UNREACHABLE)));
        else if (code === 'no-speech' || code === 'aborted') settle(() => resolve('ended'));
        else settle(() => reject(new Error(recognitionErrorText(code, language))));
      };
      rec.onend = () => settle(() => resolve('ended'));
      recognizer = rec;
      try {
        rec.start();
      } catch (error) {
        settle(() => reject(error instanceof Error ? error : new Error(String(error))));
      }
    });
  }

  async function recordAndTranscribe(
    id: number,
    language: string,
    onFinal: (text: string) => void,
    insteadOfRecognizer: boolean,
  ) {
    const rec = await deps.startRecording();
    if (insteadOfRecognizer) {
      // The microphone works where the recogniser did not: it is not asked again.
      recognizerBroken = true;
      if (!noticeGiven) {
        noticeGiven = true;
        deps.notice(TRANSCRIBING_NOTICE);
      }
    }
    if (id !== session) {
      // Stopped while the microphone was opening: nothing was meant to be recorded.
      rec.stop();
      await rec.finished.catch(() => {});
      return;
    }
    recording = rec;
    let audio: Uint8Array;
    try {
      audio = await rec.finished;
    } finally {
      if (recording === rec) recording = null;
    }
    let result: TranscribeResult | null;
    try {
      result = await deps.transcribe(bytesToBase64(audio), language);
    } catch (error) {
      throw new Error(transcriptionFailed(error instanceof Error ? error.message : String(error)));
    }
    const text = typeof result?.text === 'string' ? result.text : '';
    const error = typeof result?.error === 'string' ? result.error : '';
    if (text !== '') onFinal(text);
    else if (error !== '') throw new Error(error);
  }

  function stopWake() {
    wakeActive = false;
    wakeGeneration++;
    if (backendLoop) {
      backendLoop();
      backendLoop = null;
      deps.backendWake?.stop();
    }
    if (wakeRestart !== null) clearTimeout(wakeRestart);
    wakeRestart = null;
    const current = wakeSession;
    wakeSession = null;
    try {
      current?.abort();
    } catch {
      // Already ended.
    }
  }

  function stop() {
    session++;
    const rec = recognizer;
    recognizer = null;
    try {
      // stop, not abort: the recogniser still delivers what it has heard.
      rec?.stop();
    } catch {
      // Already ended.
    }
    const current = recording;
    recording = null;
    current?.stop();
  }

  return {
    async startListening(language, onFinal, onInterim) {
      stop();
      const id = ++session;
      const Recognizer = usesRecognizer() ? deps.recognizer() : null;
      if (Recognizer) {
        const outcome = await recognise(Recognizer, language, onFinal, onInterim);
        if (outcome === 'ended') return;
        if (outcome.unusable === 'network') recognizerBroken = true;
        // The user is still waiting to be heard: the same session goes on as a recording,
        // unless it was stopped meanwhile.
        if (id !== session) return;
      }
      // Recording stands in for the recogniser when the user chose the browser's and it failed
      // now or before; recording chosen by the user, or the only way there is, needs no word.
      const standsIn = deps.sttProvider() === 'browser' && deps.recognizer() !== null;
      await recordAndTranscribe(id, language, onFinal, standsIn);
    },

    stop,

    startWakeWordListening(phrase, language, onCommand, onEnded, onPhrase) {
      stopWake();
      const wanted = phrase.toLowerCase();
      const generation = wakeGeneration;
      const live = () => wakeActive && generation === wakeGeneration;

      const end = (reason: WakeLoopEnd) => {
        // A loop stopped meanwhile (the user turned it off) ends without a word.
        if (generation !== wakeGeneration) return;
        stopWake();
        onEnded?.(reason);
      };

      // Set once this loop listens on the backend: the recogniser's late events then do nothing.
      let onBackend = false;
      // The backend spots the phrase offline and sends only the command for transcription.
      const runOnBackend = () => {
        onBackend = true;
        const wake = deps.backendWake!;
        backendLoop = wake.listen({
          heard: () => {
            if (live()) onPhrase?.('heard');
          },
          command: (text) => {
            if (!live()) return;
            onPhrase?.('done');
            onCommand(commandAfterPhrase(text.toLowerCase().trim(), wanted));
          },
          error: (message, fatal) => {
            if (!live()) return;
            onPhrase?.('done');
            if (fatal) end(message);
            else deps.notice(message);
          },
        });
        wake.start(language).catch((e: unknown) => {
          end(e instanceof Error && e.message !== '' ? e.message : String(e));
        });
      };

      const Recognizer = deps.recognizer();
      if (!Recognizer || recognizerBroken) {
        if (!backendWake()) return;
        wakeActive = true;
        runOnBackend();
        return;
      }
      wakeActive = true;
      // The recogniser turned out useless: the backend listens instead where it can.
      const giveUpRecognizer = (problem: string | null) => {
        if (!live()) return;
        if (problem === null && backendWake()) {
          // Marked first: aborting the recogniser reports "aborted", which must not restart it.
          onBackend = true;
          const current = wakeSession;
          wakeSession = null;
          if (wakeRestart !== null) clearTimeout(wakeRestart);
          wakeRestart = null;
          try {
            current?.abort();
          } catch {
            // Already ended.
          }
          runOnBackend();
        } else {
          end(problem ?? WAKE_UNAVAILABLE);
        }
      };
      const schedule = (ms: number) => {
        if (!live() || onBackend || wakeRestart !== null) return;
        wakeRestart = setTimeout(() => {
          wakeRestart = null;
          if (live() && !onBackend) runSession();
        }, ms);
      };
      const runSession = () => {
        let errored = false;
        let rec: Recognizer;
        try {
          rec = new Recognizer();
          rec.lang = language;
          rec.continuous = false;
          rec.interimResults = false;
          rec.maxAlternatives = 1;
          rec.onresult = (event) => {
            if (!live() || onBackend) return;
            const command = findWakeCommand(event.results, wanted);
            if (command !== null) onCommand(command);
          };
          rec.onerror = (event) => {
            errored = true;
            if (!live() || onBackend) return;
            switch (event.error) {
              case 'service-not-allowed':
                end(recognitionErrorText(event.error, language));
                break;
              case 'network':
              case 'audio-capture':
              case 'not-allowed':
                // Restarting would only hide these. Where the page can record, the microphone
                // itself tells whether it is the problem (the recogniser reports a missing
                // device as "not-allowed"); if it is not, the recogniser is, and the microphone
                // button records instead.
                if (!deps.canRecord()) {
                  end(event.error === 'network' ? RECOGNITION_UNREACHABLE : recognitionErrorText(event.error, language));
                } else if (event.error === 'network') {
                  recognizerBroken = true;
                  giveUpRecognizer(null);
                } else {
                  void deps.checkMicrophone().then((problem) => {
                    if (problem === null) recognizerBroken = true;
                    giveUpRecognizer(problem);
                  });
                }
                break;
              case 'aborted':
                schedule(WAKE_RESTART_MS.aborted);
                break;
              default:
                schedule(WAKE_RESTART_MS.error);
            }
          };
          rec.onend = () => {
            if (wakeSession === rec) wakeSession = null;
            if (!errored) schedule(WAKE_RESTART_MS.ended);
          };
          wakeSession = rec;
          rec.start();
        } catch {
          wakeSession = null;
          schedule(WAKE_RESTART_MS.failedStart);
        }
      };
      runSession();
    },

    stopWakeWordListening() {
      stopWake();
    },

    isSupported() {
      return usesRecognizer() || deps.canRecord();
    },

    isWakeWordSupported() {
      return browserWake() || backendWake();
    },
  };
}
