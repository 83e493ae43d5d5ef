import { createStore } from './store';

export interface VoiceState {
  isListening: boolean;
  isSpeaking: boolean;
  isWakeWordActive: boolean;
  transcript: string;
  error: string | null;
}

export function createVoiceStore() {
  const store = createStore<VoiceState>({
    isListening: false,
    isSpeaking: false,
    isWakeWordActive: false,
    transcript: '',
    error: null,
  });
  return {
    get: store.get,
    subscribe: store.subscribe,
    setIsListening: (isListening: boolean) => store.merge({ isListening }),
    setIsSpeaking: (isSpeaking: boolean) => store.merge({ isSpeaking }),
    setIsWakeWordActive: (isWakeWordActive: boolean) => store.merge({ isWakeWordActive }),
    setTranscript: (transcript: string) => store.merge({ transcript }),
    setError: (error: string | null) => store.merge({ error }),
  };
}
export type VoiceStore = ReturnType<typeof createVoiceStore>;
