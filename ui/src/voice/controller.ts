import type { EmotionDriver } from '../chat/emotions';
import type { VoiceStore } from '../stores/voice';
import { VOICE_UNSUPPORTED, WAKE_UNAVAILABLE } from './messages';
import type { SpeechInput } from './speechInput';
import type { SpeechOutput, VoiceController, VoiceControllerFactory } from './types';

export { VOICE_UNSUPPORTED, WAKE_UNAVAILABLE };
export const WAKE_PHRASE = 'hey zarn';

export interface VoiceSettings {
  voiceLanguage?: string;
  ttsProvider: string;
  elevenlabsVoiceId: string;
}

export interface VoiceControllerDeps {
  voice: VoiceStore;
  emotions: EmotionDriver;
  input: SpeechInput;
  output: SpeechOutput;
  settings: () => VoiceSettings;
  onWakeCommand: (command: string) => void;
}

/** The text a failure is shown with: its message, else its name, else its text form. */
export function failureText(error: unknown): string {
  if (error && typeof error === 'object') {
    const { message, name } = error as { message?: unknown; name?: unknown };
    if (typeof message === 'string' && message !== '') return message;
    if (typeof name === 'string' && name !== '') return name;
  }
  return String(error);
}

/** What one view (the input row or the mini bar) uses to listen, wait for the wake phrase and speak. */
export function createSpeechVoiceController(deps: VoiceControllerDeps): VoiceController {
  const { voice, emotions, input, output } = deps;
  const language = () => deps.settings().voiceLanguage || 'en-US';
  let wakeRunning = false;
  // The backend heard the phrase and is listening to the command that follows.
  let wakeHeard = false;
  // The number of this controller's latest recognition, so an older one that ends late does
  // not end a newer one's listening state; null when this controller is not listening.
  let listening: number | null = null;
  let listenings = 0;

  function stopWake() {
    wakeRunning = false;
    if (wakeHeard) voice.setIsListening(false);
    wakeHeard = false;
    voice.setIsWakeWordActive(false);
    input.stopWakeWordListening();
  }

  function stopListening() {
    listening = null;
    voice.setIsListening(false);
    input.stop();
  }

  return {
    startListening(onText) {
      if (!input.isSupported()) {
        voice.setError(VOICE_UNSUPPORTED);
        return;
      }
      const id = ++listenings;
      listening = id;
      voice.setIsListening(true);
      voice.setTranscript('');
      emotions.listeningStarted();
      const current = () => listening === id;
      input
        .startListening(
          language(),
          (text) => {
            if (current()) {
              voice.setTranscript(text);
              voice.setIsListening(false);
            }
            onText(text);
          },
          (interim) => {
            if (current()) voice.setTranscript(interim);
          },
        )
        .catch((error: unknown) => {
          const text = failureText(error);
          if (text !== 'network' && text !== 'aborted') voice.setError(text);
        })
        .finally(() => {
          if (!current()) return;
          listening = null;
          voice.setIsListening(false);
        });
    },

    stopListening,

    startWakeWord() {
      if (wakeRunning) return;
      if (!input.isWakeWordSupported()) {
        voice.setError(WAKE_UNAVAILABLE);
        return;
      }
      wakeRunning = true;
      voice.setIsWakeWordActive(true);
      input.startWakeWordListening(
        WAKE_PHRASE,
        language(),
        (command) => {
          emotions.wakePhraseHeard();
          deps.onWakeCommand(command);
        },
        (reason) => {
          // The loop cannot go on (no permission, no microphone, no recogniser service): the
          // button goes back to off and the reason is shown, instead of a loop that hears nothing.
          wakeRunning = false;
          voice.setIsWakeWordActive(false);
          voice.setIsListening(false);
          voice.setError(reason);
        },
        // Heard apart from its command: the row listens visibly until the command is over.
        (state) => {
          wakeHeard = state === 'heard';
          voice.setIsListening(wakeHeard);
        },
      );
    },

    stopWakeWord: stopWake,

    async speak(text) {
      voice.setIsSpeaking(true);
      emotions.speakingStarted();
      const s = deps.settings();
      try {
        await output.speak(text, s.ttsProvider, s.elevenlabsVoiceId);
      } finally {
        voice.setIsSpeaking(false);
        emotions.speakingEnded();
      }
    },

    stopSpeaking() {
      output.stop();
      voice.setIsSpeaking(false);
    },

    dispose() {
      if (wakeRunning) stopWake();
      if (listening !== null) stopListening();
    },
  };
}

let factory: VoiceControllerFactory | null = null;

/** The one place where the speech services plug their controller in. */
export function setVoiceControllerFactory(next: VoiceControllerFactory): void {
  factory = next;
}

export function createVoiceController(onWakeCommand: (text: string) => void): VoiceController {
  if (!factory) throw new Error('no voice controller factory installed');
  return factory(onWakeCommand);
}
