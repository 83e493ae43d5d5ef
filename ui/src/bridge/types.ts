export type Platform = 'darwin' | 'win32' | 'linux';

export type EventCallback = (payload: unknown) => void;

/** The object the page reaches the backend through, installed as `window.zarnDesk`. */
export interface ZarnDeskBridge {
  invoke<T = unknown>(channel: string, args?: unknown): Promise<T>;
  on(event: string, callback: EventCallback): () => void;
  once(event: string, callback: EventCallback): () => void;
  removeAllListeners(event: string): void;
  readonly platform: Platform;
}

/**
 * How commands and events travel in one shell. `call` resolves with the command's result and
 * rejects with its error text. `listen` resolves, once the shell has confirmed the subscription,
 * with the function that releases it.
 */
export interface Transport {
  readonly kind: 'web' | 'gtk';
  call(command: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: EventCallback): Promise<() => void>;
}

/** The reply of the desktop shell's script-message handler. */
export type ShellReply = { ok: true; result?: unknown } | { ok: false; error?: unknown };

export interface ShellMessageHandler {
  postMessage(message: { command: string; args: unknown }): Promise<unknown>;
}

declare global {
  interface Window {
    zarnDesk?: ZarnDeskBridge;
    webkit?: { messageHandlers?: { zarn?: ShellMessageHandler } };
    __zarnDeskEvent?: (event: string, payload: unknown) => void;
  }
}
