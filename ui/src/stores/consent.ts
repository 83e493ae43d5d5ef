import { readConsent, type ConsentNotice } from '../lib/desktop';
import { createStore } from './store';

export interface ConsentState {
  /** One notice per facility, in the order the desktop first asked. */
  notices: ConsentNotice[];
}

export interface ConsentTimers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: ConsentTimers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** How long a refusal or an unanswered request stays in sight unless dismissed. */
export const CONSENT_OUTCOME_MS = 8000;

/**
 * The desktop asking the user for permission ("desktop:consent"): a notice while it asks, gone
 * when the user allows, and the refusal or the missed deadline for a while after.
 */
export function createConsentStore(timers: ConsentTimers = realTimers, outcomeMs = CONSENT_OUTCOME_MS) {
  const store = createStore<ConsentState>({ notices: [] });
  const expiry = new Map<string, unknown>();

  const stopTimer = (facility: string) => {
    if (expiry.has(facility)) timers.clear(expiry.get(facility));
    expiry.delete(facility);
  };
  const without = (facility: string) => store.get().notices.filter((n) => n.facility !== facility);
  const remove = (facility: string) => {
    stopTimer(facility);
    if (store.get().notices.some((n) => n.facility === facility)) store.merge({ notices: without(facility) });
  };
  const put = (notice: ConsentNotice) => {
    const notices = store.get().notices;
    const at = notices.findIndex((n) => n.facility === notice.facility);
    store.merge({ notices: at < 0 ? [...notices, notice] : notices.map((n, i) => (i === at ? notice : n)) });
  };

  return {
    get: store.get,
    subscribe: store.subscribe,
    /** Takes one "desktop:consent" payload; anything else is ignored. */
    apply(raw: unknown) {
      const event = readConsent(raw);
      if (!event) return;
      const { facility, state, message } = event;
      stopTimer(facility);
      if (state === 'granted') {
        remove(facility);
        return;
      }
      put({ facility, state, message });
      if (state !== 'asking') expiry.set(facility, timers.set(() => remove(facility), outcomeMs));
    },
    dismiss: remove,
  };
}
export type ConsentStore = ReturnType<typeof createConsentStore>;
