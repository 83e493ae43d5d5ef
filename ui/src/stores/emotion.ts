import { createStore } from './store';

export interface EmotionState {
  emotion: string;
  speakingAmplitude: number;
}

export function createEmotionStore() {
  const store = createStore<EmotionState>({ emotion: 'idle', speakingAmplitude: 0 });
  return {
    get: store.get,
    subscribe: store.subscribe,
    setEmotion: (emotion: string) => store.merge({ emotion }),
    setSpeakingAmplitude: (speakingAmplitude: number) => store.merge({ speakingAmplitude }),
  };
}
export type EmotionStore = ReturnType<typeof createEmotionStore>;
