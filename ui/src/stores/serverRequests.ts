import { initialValues, type FormValues } from '../lib/elicitation';
import { errorText } from '../lib/errors';
import type { ServerAnswer, ServerRequest } from '../lib/serverRequests';
import { createStore } from './store';

/** A server's question on its card: the form's values while the user edits, and the answer's fate. */
export type PendingServerRequest = ServerRequest & {
  values: FormValues;
  /** An answer is on its way, and which (an allowed sampling request waits for the model). */
  answering: boolean;
  sent: ServerAnswer | null;
  /** Why the last answer was refused (the backend checks the values again). */
  error: string | null;
};

export interface ServerRequestState {
  pending: PendingServerRequest[];
}

/**
 * The tool servers' questions waiting for the user, oldest first. Several can wait at once; each
 * goes when it is answered or when its server withdraws it.
 */
export function createServerRequestStore(invoke: (channel: string, args?: unknown) => Promise<unknown>) {
  const store = createStore<ServerRequestState>({ pending: [] });
  const state = store.get;
  const change = (id: string, changes: Partial<PendingServerRequest>) =>
    store.merge({ pending: state().pending.map((r) => (r.id === id ? ({ ...r, ...changes } as PendingServerRequest) : r)) });
  return {
    get: store.get,
    subscribe: store.subscribe,
    add(request: ServerRequest) {
      if (state().pending.some((r) => r.id === request.id)) return;
      const values = request.kind === 'elicitation' ? initialValues(request.fields) : {};
      store.merge({ pending: [...state().pending, { ...request, values, answering: false, sent: null, error: null }] });
    },
    /** The server withdrew it (cancelled, timed out, its session ended): its card goes. */
    close(id: string) {
      store.merge({ pending: state().pending.filter((r) => r.id !== id) });
    },
    setValues(id: string, values: FormValues) {
      change(id, { values });
    },
    /**
     * Sends the user's answer; the card goes once the backend took it and stays with the reason
     * when it did not (values that do not fit, a request the server has since dropped).
     */
    answer(id: string, action: ServerAnswer, content?: Record<string, unknown>): Promise<void> {
      const request = state().pending.find((r) => r.id === id);
      if (!request || request.answering) return Promise.resolve();
      change(id, { answering: true, sent: action, error: null });
      return invoke('mcp:answer', content === undefined ? { id, action } : { id, action, content }).then(
        () => store.merge({ pending: state().pending.filter((r) => r.id !== id) }),
        (e: unknown) => change(id, { answering: false, sent: null, error: errorText(e, 'The answer did not reach the tool server.') }),
      );
    },
  };
}
export type ServerRequestStore = ReturnType<typeof createServerRequestStore>;
