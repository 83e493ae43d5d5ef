import type { EmotionDriver } from '../chat/emotions';
import type { VoiceStore } from '../stores/voice';
import type { SpeechOutput, VoiceController, VoiceControllerFactory } from './types';

export const VOICE_UNSUPPORTED = 'Voice input not supported in this environment';
export const WAKE_UNAVAILABLE =
  "Wake word isn't available in this build - browser speech recognition isn't supported here. Use the mic button instead.";

/**
 * The controller used until speech recognition is part of the page: listening and the wake word
 * report that they are unavailable, exactly as they do on a webview without speech input; spoken
 * answers still go through the given speech output.
 */
export function createBasicVoiceController(
  voice: VoiceStore,
  emotions: EmotionDriver,
  output: SpeechOutput,
  settings: () => { ttsProvider: string; elevenlabsVoiceId: string },
): VoiceController {
  return {
    startListening() {
      voice.setError(VOICE_UNSUPPORTED);
    },
    stopListening() {
      voice.setIsListening(false);
    },
    startWakeWord() {
      voice.setError(WAKE_UNAVAILABLE);
    },
    stopWakeWord() {
      voice.setIsWakeWordActive(false);
    },
    async speak(text) {
      voice.setIsSpeaking(true);
      emotions.speakingStarted();
      const s = settings();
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
    dispose() {},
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
