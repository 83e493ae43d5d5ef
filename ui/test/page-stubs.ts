// What the view tests put in the backend's and the system's place.
import type { ZarnDeskBridge } from '../src/bridge';
import { setVoiceControllerFactory } from '../src/voice/controller';

/**
 * A bridge whose commands `invoke` answers (a plain function or a mock, taken as the bridge's own
 * invoke); events come through `on`, and by default never.
 */
export function installBridge(invoke: unknown, on: ZarnDeskBridge['on'] = () => () => {}): void {
  window.zarnDesk = { invoke: invoke as ZarnDeskBridge['invoke'], on, once: () => () => {}, removeAllListeners: () => {}, platform: 'linux' };
}

/** A voice controller that does nothing, for views that would listen or speak. */
export function silenceVoice(): void {
  const noop = () => {};
  setVoiceControllerFactory(() => ({ startListening: noop, stopListening: noop, startWakeWord: noop, stopWakeWord: noop, speak: async () => {}, stopSpeaking: noop, dispose: noop }));
}
