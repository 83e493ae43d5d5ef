// Which outside addresses the page may load or link to.

function effectivePort(url: URL): string {
  return url.port || (url.protocol === 'https:' ? '443' : '80');
}

function isLoopback(hostname: string): boolean {
  return hostname === 'localhost' || hostname === '[::1]' || hostname === '0.0.0.0' || /^127(\.\d{1,3}){3}$/.test(hostname);
}

/**
 * Whether two addresses reach the same server: the same port on the same host, every loopback
 * name counting as one host ("localhost:4000" is "127.0.0.1:4000").
 */
export function sameServer(a: URL, b: URL): boolean {
  if (effectivePort(a) !== effectivePort(b)) return false;
  return a.hostname === b.hostname || (isLoopback(a.hostname) && isLoopback(b.hostname));
}

/** The absolute address a text names, or null. */
export function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

/**
 * The account picture to show, or null for none. The account record comes from the core
 * service, so its picture is loaded only from an https: address or from the core service itself
 * (`endpoint`), never from the app's own address (`pageOrigin`): a request there would reach the
 * page's own backend with whatever path the record names.
 */
export function avatarSource(avatarUrl: unknown, endpoint: string, pageOrigin: string): string | null {
  if (typeof avatarUrl !== 'string' || !/^https?:\/\//i.test(avatarUrl)) return null;
  const url = parseUrl(avatarUrl);
  if (!url || url.hostname === '') return null;
  const own = parseUrl(pageOrigin);
  if (own && sameServer(url, own)) return null;
  if (url.protocol === 'https:') return url.href;
  const core = parseUrl(endpoint);
  return core && url.protocol === core.protocol && sameServer(url, core) ? url.href : null;
}
