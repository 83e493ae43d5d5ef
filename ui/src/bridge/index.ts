import { createBridge } from './bridge';
import { pickTransport } from './transports';
import type { ZarnDeskBridge } from './types';

export type { ZarnDeskBridge } from './types';

export function installBridge(): void {
  if (typeof window === 'undefined') return;
  window.zarnDesk = createBridge(pickTransport(window), navigator.userAgent);
}

export function bridge(): ZarnDeskBridge {
  const b = typeof window !== 'undefined' ? window.zarnDesk : undefined;
  if (!b) throw new Error('window.zarnDesk is not installed');
  return b;
}
