import { errorText } from '../lib/errors';
import type { BackendWake } from './speechInput';

type Invoke = (channel: string, args?: unknown) => Promise<unknown>;
type On = (event: string, callback: (payload: unknown) => void) => () => void;

const field = (payload: unknown, key: string): unknown =>
  payload && typeof payload === 'object' ? (payload as Record<string, unknown>)[key] : undefined;

/**
 * The backend's offline "Hey Zarn" listener over the bridge. Whether it is available is asked
 * once when the page starts (the speech model is either installed or not).
 */
export function createBackendWake(invoke: Invoke, on: On): BackendWake {
  let available = false;
  invoke('voice:wakeStatus').then(
    (status) => {
      available = field(status, 'available') === true;
    },
    () => {
      // A backend without the command: the phrase is not offered.
    },
  );
  return {
    available: () => available,
    async start(language) {
      try {
        await invoke('voice:wakeStart', { lang: language });
      } catch (e) {
        throw new Error(errorText(e, 'The microphone could not be opened for the wake phrase.'));
      }
    },
    stop() {
      invoke('voice:wakeStop').catch(() => {
        // The backend lets go of the microphone at quit anyway.
      });
    },
    listen({ heard, command, error }) {
      const offs = [
        on('voice:wake', () => heard()),
        on('voice:wakeCommand', (p) => {
          const text = field(p, 'text');
          command(typeof text === 'string' ? text : '');
        }),
        on('voice:wakeError', (p) => {
          const message = field(p, 'message');
          error(typeof message === 'string' && message !== '' ? message : 'The wake phrase listener failed.', field(p, 'fatal') === true);
        }),
      ];
      return () => offs.forEach((off) => off());
    },
  };
}
