import type { EventCallback, ShellMessageHandler, ShellReply, Transport } from './types';

function errorText(error: unknown, fallback: string): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error && error.message) return error.message;
  return fallback;
}

/**
 * The loopback web shell: commands are POSTed to /api/invoke/<command> with the bearer token the
 * page was opened with; events arrive on one shared event stream.
 */
export function createWebTransport(location: { origin: string; search: string }): Transport {
  const token = new URLSearchParams(location.search).get('token') ?? '';
  let source: EventSource | null = null;
  let opened: Promise<void> | null = null;

  function stream(): { source: EventSource; opened: Promise<void> } {
    if (!source || !opened) {
      const es = new EventSource(`${location.origin}/api/events?token=${encodeURIComponent(token)}`);
      source = es;
      opened = new Promise<void>((resolve) => {
        if (es.readyState === EventSource.OPEN) resolve();
        else es.addEventListener('open', () => resolve(), { once: true });
      });
    }
    return { source, opened };
  }

  return {
    kind: 'web',
    async call(command, args) {
      let response: Response;
      try {
        response = await fetch(`${location.origin}/api/invoke/${encodeURIComponent(command)}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify({ args }),
        });
      } catch (error) {
        throw errorText(error, 'the backend cannot be reached');
      }
      let body: unknown = null;
      try {
        body = await response.json();
      } catch {
        throw `the backend answered ${response.status} without JSON`;
      }
      const reply = body as ShellReply | null;
      if (reply && reply.ok === true) return reply.result ?? null;
      throw reply && reply.ok === false && typeof reply.error === 'string'
        ? reply.error
        : `the backend answered ${response.status}`;
    },
    listen(event, handler) {
      const { source: es, opened: ready } = stream();
      const listener = (message: MessageEvent) => {
        let payload: unknown;
        try {
          payload = JSON.parse(message.data as string);
        } catch {
          return;
        }
        handler(payload);
      };
      es.addEventListener(event, listener as EventListener);
      return ready.then(() => () => es.removeEventListener(event, listener as EventListener));
    },
  };
}

/**
 * The desktop shell: commands go to the WebKit script-message handler "zarn" as
 * {command, args}; its reply promise carries {ok: true, result} or {ok: false, error}, as an
 * object or as its JSON text. Events are delivered by the shell calling
 * window.__zarnDeskEvent(name, payload).
 */
export function createGtkTransport(win: Window, handler: ShellMessageHandler): Transport {
  const listeners = new Map<string, Set<EventCallback>>();
  win.__zarnDeskEvent = (event: string, payload: unknown) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const callback of [...set]) {
      try {
        callback(payload);
      } catch (error) {
        console.error(`[zarn] listener of ${event} failed`, error);
      }
    }
  };

  return {
    kind: 'gtk',
    async call(command, args) {
      let raw: unknown;
      try {
        raw = await handler.postMessage({ command, args });
      } catch (error) {
        throw errorText(error, `the shell refused ${command}`);
      }
      let reply = raw as ShellReply | null;
      if (typeof raw === 'string') {
        try {
          reply = JSON.parse(raw) as ShellReply;
        } catch {
          throw `the shell answered ${command} with text that is not JSON`;
        }
      }
      if (reply && reply.ok === true) return reply.result ?? null;
      throw reply && reply.ok === false && typeof reply.error === 'string'
        ? reply.error
        : `the shell answered ${command} without a result`;
    },
    listen(event, callback) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      // Each subscription gets its own wrapper so the same callback can be subscribed twice.
      const wrapper: EventCallback = (payload) => callback(payload);
      set.add(wrapper);
      return Promise.resolve(() => {
        listeners.get(event)?.delete(wrapper);
      });
    },
  };
}

/** Picks the transport once, when the page starts. */
export function pickTransport(win: Window): Transport {
  const handler = win.webkit?.messageHandlers?.zarn;
  if (handler && typeof handler.postMessage === 'function') return createGtkTransport(win, handler);
  return createWebTransport(win.location);
}
