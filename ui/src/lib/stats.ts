export interface SystemStats {
  cpuPercent: number | null;
  memPercent: number;
  memUsedMB: number;
  memTotalMB: number;
  platform: string;
  osRelease: string;
}

/** Accepts a statistics payload only when it carries the numbers the title bar shows. */
export function readStats(value: unknown): SystemStats | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : null);
  if (num(v.memPercent) === null || num(v.memUsedMB) === null || num(v.memTotalMB) === null) return null;
  return {
    cpuPercent: num(v.cpuPercent),
    memPercent: v.memPercent as number,
    memUsedMB: v.memUsedMB as number,
    memTotalMB: v.memTotalMB as number,
    platform: typeof v.platform === 'string' ? v.platform : '',
    osRelease: typeof v.osRelease === 'string' ? v.osRelease : '',
  };
}

export function cpuColour(stats: SystemStats | null): string {
  const cpu = stats?.cpuPercent;
  if (cpu === null || cpu === undefined) return 'var(--ink-mute)';
  if (cpu > 80) return 'var(--red)';
  if (cpu > 50) return 'var(--amber)';
  return 'var(--green)';
}

export function ramColour(stats: SystemStats | null): string {
  if (!stats) return 'var(--ink-mute)';
  if (stats.memPercent > 85) return 'var(--red)';
  if (stats.memPercent > 65) return 'var(--amber)';
  return 'var(--cyan)';
}

export function cpuText(stats: SystemStats | null): string {
  const cpu = stats?.cpuPercent;
  return cpu === null || cpu === undefined ? '-' : `${Math.round(cpu)}%`;
}

export function ramText(stats: SystemStats | null): string {
  if (!stats) return '-';
  return `${(stats.memUsedMB / 1024).toFixed(1)}/${(stats.memTotalMB / 1024).toFixed(0)}GB`;
}

export function osLabel(stats: SystemStats | null): string {
  if (!stats) return 'OS';
  const parts = stats.osRelease.split('.');
  if (stats.platform === 'win32') {
    const build = Number.parseInt(parts[2] ?? '0', 10);
    return (Number.isNaN(build) ? 0 : build) >= 22000 ? 'Windows 11' : 'Windows 10';
  }
  if (stats.platform === 'darwin') return `macOS ${parts[0] ?? ''}`;
  return 'Linux';
}

/**
 * While the window is unwatched or resting (the page then carries `data-still`, see motion.ts),
 * new figures are drawn at most this often. Each change costs the web engine a burst of frames,
 * and the line's changes every two seconds were most of what an untouched window used.
 */
export const STILL_STATS_EVERY_MS = 10_000;

/**
 * Decides when new figures are drawn: at once while someone is watching, at most every
 * `STILL_STATS_EVERY_MS` while the page holds still, and the latest at once when it wakes.
 */
export function paceStats(draw: (stats: SystemStats) => void, isStill: () => boolean, now = () => Date.now()) {
  let latest: SystemStats | null = null;
  let drawn: SystemStats | null = null;
  let drawnAt = -Infinity;
  const put = (stats: SystemStats) => {
    drawn = stats;
    drawnAt = now();
    draw(stats);
  };
  return {
    offer(stats: SystemStats) {
      latest = stats;
      if (!isStill() || now() - drawnAt >= STILL_STATS_EVERY_MS) put(stats);
    },
    /** The page's stillness changed: waking draws figures that were held back. */
    stillnessChanged() {
      if (!isStill() && latest && latest !== drawn) put(latest);
    },
  };
}
