import type { EmotionStore } from '../stores/emotion';

/**
 * The emotion transitions. Follow-up timers are never cancelled and do not look at the current
 * emotion: a late timer sets its target even if something else was set in between.
 */
export function createEmotionDriver(store: Pick<EmotionStore, 'setEmotion'>) {
  const set = (value: string) => store.setEmotion(value);
  const later = (ms: number, value: string) => {
    setTimeout(() => set(value), ms);
  };
  return {
    userSent: () => set('thinking'),
    agentEmotion(value: string) {
      set(value);
      if (value === 'happy' || value === 'surprised') later(2500, 'idle');
      else if (value === 'error') later(2000, 'thinking');
    },
    agentDone: () => set('idle'),
    agentError() {
      set('error');
      later(3000, 'idle');
    },
    stopped: () => set('idle'),
    listeningStarted() {
      set('surprised');
      later(500, 'idle');
    },
    wakePhraseHeard() {
      set('surprised');
      later(600, 'idle');
    },
    speakingStarted: () => set('speaking'),
    speakingEnded: () => set('idle'),
  };
}
export type EmotionDriver = ReturnType<typeof createEmotionDriver>;
