export const SETTINGS_ATTEMPTS = 11;
export const SETTINGS_RETRY_MS = 300;

/**
 * Loads the settings, trying again 300 ms after each failure, 11 attempts in all, then gives up
 * silently (the defaults stay). Returns a function that stops any further attempt.
 */
export function loadSettingsWithRetries(
  load: () => Promise<unknown>,
  onLoaded: (snapshot: Record<string, unknown>) => void,
): () => void {
  let cancelled = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const attempt = (n: number) => {
    load().then(
      (snapshot) => {
        if (cancelled) return;
        if (snapshot && typeof snapshot === 'object' && !Array.isArray(snapshot)) {
          onLoaded(snapshot as Record<string, unknown>);
        } else if (n < SETTINGS_ATTEMPTS) {
          timer = setTimeout(() => attempt(n + 1), SETTINGS_RETRY_MS);
        }
      },
      () => {
        if (!cancelled && n < SETTINGS_ATTEMPTS) timer = setTimeout(() => attempt(n + 1), SETTINGS_RETRY_MS);
      },
    );
  };
  attempt(1);
  return () => {
    cancelled = true;
    clearTimeout(timer);
  };
}
