import { channelToCommand } from './channel';
import type { EventCallback, Platform, Transport, ZarnDeskBridge } from './types';

export function platformFromUserAgent(userAgent: string): Platform {
  if (userAgent.includes('Mac')) return 'darwin';
  if (userAgent.includes('Win')) return 'win32';
  return 'linux';
}

export function createBridge(transport: Transport, userAgent: string): ZarnDeskBridge {
  function on(event: string, callback: EventCallback): () => void {
    // The shell confirms a subscription later than `on` returns. A view may go away before
    // that; its release is then remembered and carried out as soon as the confirmation comes,
    // and the callback is muted at once so no handler of a vanished view ever runs.
    let active = true;
    let release: (() => void) | null = null;
    transport
      .listen(event, (payload) => {
        if (active) callback(payload);
      })
      .then(
        (unlisten) => {
          if (active) release = unlisten;
          else unlisten();
        },
        () => {
          active = false;
        },
      );
    return () => {
      if (!active) return;
      active = false;
      if (release) {
        const unlisten = release;
        release = null;
        unlisten();
      }
    };
  }

  return {
    invoke<T>(channel: string, args?: unknown): Promise<T> {
      return transport.call(channelToCommand(channel), args === undefined ? null : args) as Promise<T>;
    },
    on,
    once(event, callback) {
      let fired = false;
      const off = on(event, (payload) => {
        if (fired) return;
        fired = true;
        off();
        callback(payload);
      });
      return off;
    },
    removeAllListeners() {
      // Every view releases its own subscriptions; there is nothing global to drop.
    },
    platform: platformFromUserAgent(userAgent),
  };
}
