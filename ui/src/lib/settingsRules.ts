export interface ProviderChoice {
  id: string;
  label: string;
  needsKey: boolean;
  /** How the provider's keys begin, shown as the key field's placeholder. */
  keyPrefix?: string;
}

export const PROVIDERS: readonly ProviderChoice[] = [
  { id: 'zarn-auto', label: 'Zarn Auto (free)', needsKey: false },
  { id: 'anthropic', label: 'Anthropic (Claude)', needsKey: true, keyPrefix: 'sk-ant-' },
  { id: 'openai', label: 'OpenAI (GPT-4o)', needsKey: true, keyPrefix: 'sk-' },
  { id: 'gemini', label: 'Google Gemini', needsKey: true, keyPrefix: 'AIza' },
  { id: 'openrouter', label: 'OpenRouter', needsKey: true, keyPrefix: 'sk-or-' },
  { id: 'local', label: 'Local model server', needsKey: false },
];

/** How the core service's personal access tokens begin. */
export const CORE_TOKEN_PREFIX = 'zpat_';

/** The chosen provider, or the first one when the id is not offered. */
export function currentProvider(id: string | undefined): ProviderChoice {
  return PROVIDERS.find((p) => p.id === id) ?? PROVIDERS[0];
}

export function isKnownProvider(id: unknown): id is string {
  return typeof id === 'string' && PROVIDERS.some((p) => p.id === id);
}

export function keyPlaceholder(providerId: string): string {
  const prefix = PROVIDERS.find((p) => p.id === providerId)?.keyPrefix;
  return prefix ? `${prefix}…` : 'API key…';
}

export type FeatureField = 'voiceEnabled' | 'faceEnabled' | 'emotionsEnabled' | 'lipSyncEnabled' | 'alwaysOnTop' | 'startAtLogin';

export const FEATURES: readonly { field: FeatureField; label: string; description: string }[] = [
  { field: 'voiceEnabled', label: 'Voice & Wake Word', description: 'Enable microphone, TTS, and "Hey Zarn" detection.' },
  { field: 'faceEnabled', label: '3D Face Animation', description: 'Show animated face with emotion expressions.' },
  { field: 'emotionsEnabled', label: 'Emotion Reactions', description: 'Face reacts to conversation context.' },
  { field: 'lipSyncEnabled', label: 'Lip Sync', description: 'Face lips sync to spoken responses.' },
  { field: 'alwaysOnTop', label: 'Always on Top', description: 'Window stays above other apps.' },
  { field: 'startAtLogin', label: 'Start at Login', description: 'Start in the tray, window hidden, when you log in.' },
];

/**
 * The address to save from a typed endpoint field, or null when there is nothing to do: an
 * empty field, or the address already in use.
 */
export function addressToSave(typed: string, current: string): string | null {
  const value = typed.trim();
  if (value === '' || value === current) return null;
  return value;
}

export const OPACITY_MIN = 0.3;
export const OPACITY_MAX = 1;
export const OPACITY_STEP = 0.05;

export function opacityPercent(opacity: number): string {
  return `${Math.round(opacity * 100)}%`;
}

/**
 * When a message fails because the chosen provider cannot answer at all (no core service, not
 * signed in, no key), what the user can do about it: a newcomer's first message lands here.
 */
export function providerHelp(text: string): string | null {
  const unusable = /Zarn Core isn't reachable|Not logged in|API key not set|Choose a model for the local model server/.test(text);
  if (!unusable) return null;
  return 'To get going: open Settings and pick a provider with its API key, or start a local model server ' +
    '(Ollama, LM Studio or llama.cpp) and choose "Local model server" there.';
}

/** An agent error that points at the settings gets a way to open them. */
export function mentionsSettings(text: string): boolean {
  return /\bSettings\b/.test(text);
}
