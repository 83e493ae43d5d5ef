import { useEffect, useRef } from 'preact/hooks';
import { bridge } from '../bridge';

/**
 * Subscribes a view to a backend event while it is shown (again when the name changes) and
 * always calls the handler of the view's latest drawing, so it sees current values.
 */
export function useBackendEvent(event: string, handler: (payload: unknown) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => bridge().on(event, (payload) => latest.current(payload)), [event]);
}
