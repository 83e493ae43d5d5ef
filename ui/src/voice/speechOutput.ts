import type { SpeechOutput } from './types';
import { base64ToBytes } from './wav';

export interface SpeechOutputDeps {
  /** "voice:tts:elevenlabs" through the bridge. */
  synthesise: (text: string, voiceId: string) => Promise<unknown>;
  synth?: () => SpeechSynthesis | null;
  makeAudioContext?: () => AudioContext;
}

const browserSynth = (): SpeechSynthesis | null =>
  typeof window !== 'undefined' && 'speechSynthesis' in window ? window.speechSynthesis : null;

const makeBrowserAudioContext = () => new AudioContext();

/** How long a suspended playback context may take to start before the browser speaks instead. */
const RESUME_MS = 1500;

/**
 * Speaks with ElevenLabs audio fetched through the backend when that voice is chosen, and with
 * the webview's own synthesiser otherwise or whenever ElevenLabs fails, so a text is always
 * spoken.
 */
export function createSpeechOutput(deps: SpeechOutputDeps): SpeechOutput {
  const synth = deps.synth ?? browserSynth;
  const makeContext = deps.makeAudioContext ?? makeBrowserAudioContext;
  let context: AudioContext | null = null;

  function speakWithBrowser(text: string): Promise<void> {
    const s = synth();
    if (!s || typeof SpeechSynthesisUtterance === 'undefined') return Promise.resolve();
    return new Promise<void>((resolve) => {
      s.cancel();
      const utterance = new SpeechSynthesisUtterance(text);
      utterance.rate = 1;
      utterance.pitch = 1.1;
      utterance.volume = 1;
      utterance.onend = () => resolve();
      utterance.onerror = () => resolve();
      s.speak(utterance);
    });
  }

  async function playElevenLabs(text: string, voiceId: string): Promise<void> {
    const result = (await deps.synthesise(text, voiceId)) as { audioBase64?: unknown; error?: unknown } | null;
    const audio = result?.audioBase64;
    if (typeof audio !== 'string' || audio === '' || (result?.error !== null && result?.error !== undefined)) {
      throw new Error('no ElevenLabs audio');
    }
    const bytes = base64ToBytes(audio);
    context ??= makeContext();
    const ctx = context;
    if (ctx.state === 'suspended') {
      // A context made without a recent click may stay suspended; waiting for it would keep
      // the text unspoken.
      await Promise.race([ctx.resume(), new Promise((resolve) => setTimeout(resolve, RESUME_MS))]);
      if ((ctx.state as AudioContextState) !== 'running') throw new Error('audio playback is suspended');
    }
    const buffer = await ctx.decodeAudioData(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer);
    await new Promise<void>((resolve) => {
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      source.connect(ctx.destination);
      source.onended = () => resolve();
      source.start();
    });
  }

  return {
    async speak(text, provider, voiceId) {
      if (provider === 'elevenlabs' && voiceId) {
        try {
          await playElevenLabs(text, voiceId);
          return;
        } catch {
          // Any failure falls back to the browser's voice below.
        }
      }
      await speakWithBrowser(text);
    },
    stop() {
      // Only browser speech: ElevenLabs audio already playing plays to its end.
      synth()?.cancel();
    },
    isSpeaking() {
      return synth()?.speaking ?? false;
    },
  };
}
