import type { WorkflowSchedule } from '../stores/workflows';

export interface ScheduleChoice {
  kind: string;
  label: string;
  time: boolean;
  day: boolean;
}

/** The schedule kinds offered when creating a workflow, in the order they are offered. */
export const SCHEDULE_CHOICES: readonly ScheduleChoice[] = [
  { kind: 'manual', label: 'Manual only', time: false, day: false },
  { kind: 'interval_15m', label: 'Every 15 min', time: false, day: false },
  { kind: 'interval_30m', label: 'Every 30 min', time: false, day: false },
  { kind: 'interval_1h', label: 'Every hour', time: false, day: false },
  { kind: 'interval_3h', label: 'Every 3 hours', time: false, day: false },
  { kind: 'interval_6h', label: 'Every 6 hours', time: false, day: false },
  { kind: 'interval_12h', label: 'Every 12 hours', time: false, day: false },
  { kind: 'daily', label: 'Daily at...', time: true, day: false },
  { kind: 'weekdays', label: 'Weekdays at...', time: true, day: false },
  { kind: 'weekly', label: 'Weekly on...', time: true, day: true },
];

export const DAY_NAMES = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'] as const;
const SHORT_DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'] as const;

const SUMMARIES: Record<string, string> = {
  manual: 'Manual',
  interval_15m: 'Every 15 min',
  interval_30m: 'Every 30 min',
  interval_1h: 'Every hour',
  interval_3h: 'Every 3 hrs',
  interval_6h: 'Every 6 hrs',
  interval_12h: 'Every 12 hrs',
  daily: 'Daily',
  weekdays: 'Weekdays',
};

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const two = (n: number) => String(n).padStart(2, '0');

/** "Daily at 09:30", "Wed at 18:05", "Every hour"; an unknown kind shows its own name. */
export function scheduleSummary(schedule: Partial<WorkflowSchedule> | null | undefined): string {
  const type = typeof schedule?.type === 'string' ? schedule.type : 'manual';
  let head: string;
  if (type === 'weekly') {
    const day = isNumber(schedule?.dayOfWeek) ? Math.trunc(schedule.dayOfWeek) : 1;
    // The scheduler counts days modulo 7, so the name does too.
    head = SHORT_DAYS[((day % 7) + 7) % 7];
  } else {
    head = Object.prototype.hasOwnProperty.call(SUMMARIES, type) ? SUMMARIES[type] : type;
  }
  if (!isNumber(schedule?.hour)) return head;
  const minute = isNumber(schedule?.minute) ? schedule.minute : 0;
  return `${head} at ${two(schedule.hour)}:${two(minute)}`;
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

function localDate(ms: number): string {
  return new Date(ms).toLocaleDateString();
}

/** How long ago a run was: "just now", "5m ago", "3h ago", or its date. */
export function timeSince(ms: number | null | undefined, now: number): string {
  if (!isNumber(ms)) return '--';
  const ago = now - ms;
  if (ago < MINUTE) return 'just now';
  if (ago < HOUR) return `${Math.floor(ago / MINUTE)}m ago`;
  if (ago < DAY) return `${Math.floor(ago / HOUR)}h ago`;
  return localDate(ms);
}

/** How long until a run is due: "soon", "in <1m", "in 5m", "in 3h", or its date. */
export function timeUntil(ms: number | null | undefined, now: number): string {
  if (!isNumber(ms)) return '--';
  const ahead = ms - now;
  if (ahead <= 0) return 'soon';
  if (ahead < MINUTE) return 'in <1m';
  if (ahead < HOUR) return `in ${Math.floor(ahead / MINUTE)}m`;
  if (ahead < DAY) return `in ${Math.floor(ahead / HOUR)}h`;
  return localDate(ms);
}

/** Keeps a typed number inside its range; anything unreadable counts as the lowest value. */
export function clampField(typed: string, low: number, high: number): number {
  const value = Number.parseInt(typed, 10);
  if (Number.isNaN(value)) return low;
  return Math.min(high, Math.max(low, value));
}

export function validateWorkflowForm(name: string, prompt: string): string | null {
  if (name.trim() === '') return 'Name is required';
  if (prompt.trim() === '') return 'Prompt is required';
  return null;
}

export function buildSchedule(kind: string, hour: number, minute: number, dayOfWeek: number): WorkflowSchedule {
  const choice = SCHEDULE_CHOICES.find((c) => c.kind === kind);
  const schedule: WorkflowSchedule = { type: kind };
  if (choice?.time) {
    schedule.hour = hour;
    schedule.minute = minute;
  }
  if (choice?.day) schedule.dayOfWeek = dayOfWeek;
  return schedule;
}

export type ShownStatus = 'running' | 'success' | 'error' | 'idle' | string;

/** A row reads "running" while its own run is pending, else the last status, else "idle". */
export function shownStatus(runPending: boolean, lastStatus: string | null | undefined): ShownStatus {
  if (runPending || lastStatus === 'running') return 'running';
  return lastStatus || 'idle';
}

/** The status colour as a CSS variable name: amber running, green success, red error, else muted. */
export function statusVar(status: ShownStatus): string {
  if (status === 'running') return '--amber';
  if (status === 'success') return '--green';
  if (status === 'error') return '--red';
  return '--ink-mute';
}
