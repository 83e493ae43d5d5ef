import type { ToolCall, ToolStatus } from '../stores/chat';

const DETAIL_FIELDS = ['command', 'path', 'app', 'query'] as const;
const DETAIL_LIMIT = 80;
const OUTPUT_LIMIT = 300;

/** A run is active while the answer streams or any of its tool calls still runs. */
export function isRunActive(isStreaming: boolean, calls: readonly ToolCall[]): boolean {
  return isStreaming || calls.some((c) => c.status === 'running');
}

/** Share of the calls that are no longer running, as a whole percent (0 without calls). */
export function progressPercent(calls: readonly Pick<ToolCall, 'status'>[]): number {
  if (calls.length === 0) return 0;
  const finished = calls.filter((c) => c.status !== 'running').length;
  return Math.round((finished / calls.length) * 100);
}

/** Seconds as two-digit minutes and seconds: 75 reads "01:15". */
export function elapsedClock(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(whole / 60))}:${two(whole % 60)}`;
}

export function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

/** "3 actions · 2 succeeded · 1 running". */
export function actionsLine(calls: readonly Pick<ToolCall, 'status'>[]): string {
  const count = (status: ToolStatus) => calls.filter((c) => c.status === status).length;
  return `${plural(calls.length, 'action')} · ${count('success')} succeeded · ${count('running')} running`;
}

/**
 * While the answer streams Zarn is thinking; while a call still runs it is executing tools;
 * a finished run with calls is complete (and never reads "Executing tools" beside "Done").
 */
export function runTitle(isStreaming: boolean, calls: readonly Pick<ToolCall, 'status'>[]): string {
  if (isStreaming) return 'Zarn is thinking…';
  if (calls.some((c) => c.status === 'running')) return 'Executing tools';
  return 'Task complete';
}

/** A failed call is drawn as a pending step (with a red cross), not as a finished one. */
export function stepClass(status: ToolStatus): 'done' | 'running' | 'pending' {
  if (status === 'success') return 'done';
  if (status === 'running') return 'running';
  return 'pending';
}

// Counted in characters (code points), so a cut never splits an emoji in half.
function firstChars(text: string, limit: number): { text: string; cut: boolean } {
  const chars = Array.from(text);
  return chars.length <= limit ? { text, cut: false } : { text: chars.slice(0, limit).join(''), cut: true };
}

/** The first non-empty one of the arguments command, path, app and query, cut to 80 characters. */
export function stepDetail(args: Record<string, unknown> | null | undefined): string {
  if (!args) return '';
  for (const field of DETAIL_FIELDS) {
    const value = args[field];
    if (value === undefined || value === null) continue;
    const text = String(value);
    if (text.trim() !== '') return firstChars(text, DETAIL_LIMIT).text;
  }
  return '';
}

/** The first 300 characters of a call's output, followed by "…" when there is more. */
export function stepOutput(output: string): string {
  const r = firstChars(output, OUTPUT_LIMIT);
  return r.cut ? `${r.text}…` : r.text;
}
