import { describe, expect, it } from 'vitest';
import { greetingFor } from '../src/lib/greeting';
import {
  cpuColour,
  cpuText,
  osLabel,
  paceStats,
  ramColour,
  ramText,
  readStats,
  STILL_STATS_EVERY_MS,
  type SystemStats,
} from '../src/lib/stats';
import { toolOutput, toolSummary } from '../src/lib/toolFormat';

const stats = (over: Partial<SystemStats>): SystemStats => ({
  cpuPercent: 10,
  memPercent: 10,
  memUsedMB: 7475,
  memTotalMB: 16384,
  platform: 'darwin',
  osRelease: '24.1.0',
  ...over,
});

describe('statistics colours', () => {
  it.each([
    [81, 'var(--red)'],
    [80.5, 'var(--red)'],
    [80, 'var(--amber)'],
    [51, 'var(--amber)'],
    [50, 'var(--green)'],
    [0, 'var(--green)'],
  ])('CPU %s%% is %s', (cpuPercent, colour) => {
    expect(cpuColour(stats({ cpuPercent }))).toBe(colour);
  });

  it.each([
    [86, 'var(--red)'],
    [85, 'var(--amber)'],
    [66, 'var(--amber)'],
    [65, 'var(--cyan)'],
    [0, 'var(--cyan)'],
  ])('RAM %s%% is %s', (memPercent, colour) => {
    expect(ramColour(stats({ memPercent }))).toBe(colour);
  });

  it('without statistics both are muted and read "-", the label "OS"', () => {
    expect([cpuColour(null), ramColour(null), cpuText(null), ramText(null), osLabel(null)]).toEqual([
      'var(--ink-mute)',
      'var(--ink-mute)',
      '-',
      '-',
      'OS',
    ]);
  });

  it('formats the values', () => {
    expect(cpuText(stats({ cpuPercent: 12.6 }))).toBe('13%');
    expect(ramText(stats({}))).toBe('7.3/16GB');
  });

  it.each([
    ['not an object', null],
    ['empty', {}],
    ['without memory', { cpuPercent: 1 }],
  ])('ignores a statistics payload that is %s', (_name, payload) => {
    expect(readStats(payload)).toBeNull();
  });

  it('reads a payload whose CPU value is null (not finite in the backend)', () => {
    const s = readStats({ cpuPercent: null, memPercent: 50, memUsedMB: 1, memTotalMB: 2, platform: 'linux', osRelease: '' });
    expect(s && cpuText(s)).toBe('-');
  });
});

describe('OS label', () => {
  it.each([
    ['win32', '10.0.22631', 'Windows 11'],
    ['win32', '10.0.22000', 'Windows 11'],
    ['win32', '10.0.19045', 'Windows 10'],
    ['win32', '10.0', 'Windows 10'],
    ['win32', '', 'Windows 10'],
    ['darwin', '24.1.0', 'macOS 24'],
    ['darwin', '14', 'macOS 14'],
    ['linux', '6.1.0', 'Linux'],
    ['freebsd', '14.0', 'Linux'],
  ])('%s %s reads %s', (platform, osRelease, label) => {
    expect(osLabel(stats({ platform, osRelease }))).toBe(label);
  });
});

describe('tool card texts', () => {
  const fifty = 'x'.repeat(50);
  it.each([
    [{ command: fifty }, fifty],
    [{ command: `${fifty}y` }, `${fifty}…`],
    [{ path: '/a', command: 'ls' }, 'ls'],
    [{ url: 'u', text: 't', query: 'q', app: 'A', path: 'p' }, 'p'],
    [{ url: 'https://x' }, 'https://x'],
    [{ _body: 'body only' }, ''],
    [{ command: `${'😀'.repeat(51)}` }, `${'😀'.repeat(50)}…`],
  ])('summary of %j is %j', (args, summary) => {
    expect(toolSummary(args)).toBe(summary);
  });

  it.each([
    [2000, false],
    [2001, true],
  ])('output of %i characters is cut: %s', (n, cut) => {
    const text = 'o'.repeat(n);
    expect(toolOutput(text)).toBe(cut ? `${'o'.repeat(2000)}\n…(truncated)` : text);
  });
});

it.each([
  [0, 'Good night'],
  [4, 'Good night'],
  [5, 'Good morning'],
  [11, 'Good morning'],
  [12, 'Good afternoon'],
  [16, 'Good afternoon'],
  [17, 'Good evening'],
  [20, 'Good evening'],
  [21, 'Good night'],
  [23, 'Good night'],
])('greeting at %i h is %s', (hour, text) => {
  expect(greetingFor(hour)).toBe(text);
});

describe('paceStats', () => {
  it('draws at once while watched, at most every few seconds while still, and the latest on waking', () => {
    let now = 0;
    let still = false;
    const drawn: (number | null)[] = [];
    const pace = paceStats((s) => drawn.push(s.cpuPercent), () => still, () => now);
    const offer = (cpu: number, at: number) => {
      now = at;
      pace.offer(stats({ cpuPercent: cpu }));
    };
    offer(1, 0);
    offer(2, 2000);
    expect(drawn).toEqual([1, 2]);
    still = true;
    pace.stillnessChanged();
    offer(3, 4000);
    offer(4, 2000 + STILL_STATS_EVERY_MS - 1);
    expect(drawn).toEqual([1, 2]);
    offer(5, 2000 + STILL_STATS_EVERY_MS);
    offer(6, 2000 + STILL_STATS_EVERY_MS + 2000);
    expect(drawn).toEqual([1, 2, 5]);
    // Waking draws what was held back, once.
    still = false;
    pace.stillnessChanged();
    pace.stillnessChanged();
    expect(drawn).toEqual([1, 2, 5, 6]);
    offer(7, 2000 + STILL_STATS_EVERY_MS + 3000);
    expect(drawn).toEqual([1, 2, 5, 6, 7]);
  });
});
