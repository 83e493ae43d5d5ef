import type { SpeechOutput } from './types';

/** Speaks through the webview's own speech synthesiser; silent where there is none. */
export function createBrowserSpeechOutput(): SpeechOutput {
  const synth = (): SpeechSynthesis | null =>
    typeof window !== 'undefined' && 'speechSynthesis' in window ? window.speechSynthesis : null;
  return {
    speak(text) {
      const s = synth();
      if (!s || typeof SpeechSynthesisUtterance === 'undefined') return Promise.resolve();
      return new Promise<void>((resolve) => {
        s.cancel();
        const u = new SpeechSynthesisUtterance(text);
        u.rate = 1;
        u.pitch = 1.1;
        u.volume = 1;
        u.onend = () => resolve();
        u.onerror = () => resolve();
        s.speak(u);
      });
    },
    stop() {
      synth()?.cancel();
    },
    isSpeaking() {
      return synth()?.speaking ?? false;
    },
  };
}
