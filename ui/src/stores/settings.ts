import { createStore } from './store';

export interface SettingsState {
  loaded: boolean;
  endpoint: string;
  zarnMivoUrl: string;
  zarnCoreApiKeyConfigured: boolean;
  provider: string;
  model: string;
  mode: string;
  voiceEnabled: boolean;
  ttsProvider: string;
  sttProvider: string;
  elevenlabsVoiceId: string;
  voiceLanguage: string;
  faceEnabled: boolean;
  emotionsEnabled: boolean;
  lipSyncEnabled: boolean;
  alwaysOnTop: boolean;
  startAtLogin: boolean;
  windowOpacity: number;
  userFacts: string[];
  theme: 'light' | 'dark' | string;
  telemetryEnabled: boolean;
  /** The provider chosen in the settings tab, kept so the choice survives restarts. */
  defaultProvider?: string;
  /** Which providers have a key; the keys themselves never reach the page. */
  apiKeysConfigured?: Record<string, boolean>;
  /** Set once the welcome panel was dismissed; kept in the settings file so it survives restarts. */
  onboardingDone?: boolean;
  /** Per provider: a base URL ("local" is the local model server) and a chosen model. */
  providerBaseUrls?: Record<string, string>;
  providerModels?: Record<string, string>;
  /** Per provider: the embeddings model of the knowledge folders' meaning search (empty: its default). */
  providerEmbeddingModels?: Record<string, string>;
  [key: string]: unknown;
}

export function initialSettings(): SettingsState {
  return {
    loaded: false,
    endpoint: 'http://localhost:3001',
    zarnMivoUrl: 'http://localhost:5173',
    zarnCoreApiKeyConfigured: false,
    provider: 'zarn-auto',
    model: 'auto',
    mode: 'desk',
    voiceEnabled: true,
    ttsProvider: 'browser',
    sttProvider: 'browser',
    elevenlabsVoiceId: 'EXAVITQu4vr4xnSDxMaL',
    voiceLanguage: 'en-US',
    faceEnabled: true,
    emotionsEnabled: true,
    lipSyncEnabled: true,
    alwaysOnTop: false,
    startAtLogin: false,
    windowOpacity: 0.95,
    userFacts: [],
    theme: 'light',
    telemetryEnabled: false,
  };
}

export function createSettingsStore() {
  const store = createStore<SettingsState>(initialSettings());
  return {
    get: store.get,
    subscribe: store.subscribe,
    /** Takes every key of the backend's snapshot, also those the page does not know. */
    load(snapshot: Record<string, unknown>) {
      store.merge({ ...(snapshot as Partial<SettingsState>), loaded: true });
    },
    update(partial: Partial<SettingsState>) {
      store.merge(partial);
    },
  };
}
export type SettingsStore = ReturnType<typeof createSettingsStore>;
