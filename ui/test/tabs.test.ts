import { describe, expect, it } from 'vitest';
import {
  actionsLine,
  elapsedClock,
  isRunActive,
  plural,
  progressPercent,
  runTitle,
  stepClass,
  stepDetail,
  stepOutput,
} from '../src/lib/running';
import {
  addressToSave,
  currentProvider,
  keyPlaceholder,
  mentionsSettings,
  providerHelp,
  opacityPercent,
  PROVIDERS,
} from '../src/lib/settingsRules';
import {
  buildSchedule,
  clampField,
  scheduleSummary,
  SCHEDULE_CHOICES,
  shownStatus,
  timeSince,
  timeUntil,
  validateWorkflowForm,
} from '../src/lib/workflowFormat';
import type { ToolCall, ToolStatus } from '../src/stores/chat';

const calls = (...statuses: ToolStatus[]): ToolCall[] =>
  statuses.map((status, i) => ({ id: String(i), name: 'execute_command', args: {}, status }));

describe('running tab', () => {
  it.each([
    [[], 0],
    [['running'], 0],
    [['success', 'success', 'running'], 67],
    [['success', 'running'], 50],
    [['error', 'running', 'running'], 33],
    [['success', 'error'], 100],
  ] as [ToolStatus[], number][])('progress of %j is %i%%', (statuses, percent) => {
    expect(progressPercent(calls(...statuses))).toBe(percent);
  });

  it.each([
    [0, '00:00'],
    [9, '00:09'],
    [59, '00:59'],
    [60, '01:00'],
    [75, '01:15'],
    [3599, '59:59'],
    [6000, '100:00'],
  ])('%i seconds read %s', (seconds, text) => {
    expect(elapsedClock(seconds)).toBe(text);
  });

  it.each([
    [[], '0 actions · 0 succeeded · 0 running'],
    [['running'], '1 action · 0 succeeded · 1 running'],
    [['success', 'success', 'running'], '3 actions · 2 succeeded · 1 running'],
    [['error', 'success'], '2 actions · 1 succeeded · 0 running'],
  ] as [ToolStatus[], string][])('the line for %j reads %s', (statuses, line) => {
    expect(actionsLine(calls(...statuses))).toBe(line);
  });

  it.each([
    [0, 'workflow', '0 workflows'],
    [1, 'workflow', '1 workflow'],
    [2, 'workflow', '2 workflows'],
    [1, 'action', '1 action'],
  ])('plural(%i, %s) is %s', (n, word, text) => {
    expect(plural(n, word)).toBe(text);
  });

  it.each([
    [true, [], 'Zarn is thinking…'],
    [true, ['success', 'running'], 'Zarn is thinking…'],
    [false, ['success', 'running'], 'Executing tools'],
    [false, ['success', 'error'], 'Task complete'],
    [false, [], 'Task complete'],
  ] as [boolean, ToolStatus[], string][])('streaming %s with %j is titled %s', (streaming, statuses, title) => {
    expect(runTitle(streaming, calls(...statuses))).toBe(title);
  });

  it.each([
    [false, [], false],
    [true, [], true],
    [false, ['success', 'running'], true],
    [false, ['success', 'error'], false],
  ] as [boolean, ToolStatus[], boolean][])('streaming %s with %j is active: %s', (streaming, statuses, active) => {
    expect(isRunActive(streaming, calls(...statuses))).toBe(active);
  });

  it.each([
    ['success', 'done'],
    ['running', 'running'],
    ['error', 'pending'],
  ] as [ToolStatus, string][])('a %s call is drawn as a %s step', (status, cls) => {
    expect(stepClass(status)).toBe(cls);
  });

  it.each([
    [{ command: 'ls', path: '/tmp' }, 'ls'],
    [{ command: '  ', path: '/tmp' }, '/tmp'],
    [{ app: 'Safari', query: 'q' }, 'Safari'],
    [{ query: 'weather' }, 'weather'],
    [{ text: 'not a detail field' }, ''],
    [{ path: 'p'.repeat(81) }, 'p'.repeat(80)],
    [{ path: '😀'.repeat(81) }, '😀'.repeat(80)],
  ])('the detail of %j is %s', (args, detail) => {
    expect(stepDetail(args)).toBe(detail);
  });

  it.each([
    ['x'.repeat(300), 'x'.repeat(300)],
    ['x'.repeat(301), `${'x'.repeat(300)}…`],
  ])('output of %#', (output, shown) => {
    expect(stepOutput(output)).toBe(shown);
  });
});

describe('workflow rows', () => {
  it.each([
    [{ type: 'manual' }, 'Manual'],
    [{ type: 'interval_15m' }, 'Every 15 min'],
    [{ type: 'interval_30m' }, 'Every 30 min'],
    [{ type: 'interval_1h', hour: null, minute: null }, 'Every hour'],
    [{ type: 'interval_3h' }, 'Every 3 hrs'],
    [{ type: 'interval_6h' }, 'Every 6 hrs'],
    [{ type: 'interval_12h' }, 'Every 12 hrs'],
    [{ type: 'daily', hour: 9, minute: 30 }, 'Daily at 09:30'],
    [{ type: 'daily', hour: 7 }, 'Daily at 07:00'],
    [{ type: 'weekdays', hour: 18, minute: 5 }, 'Weekdays at 18:05'],
    [{ type: 'weekly', hour: 18, minute: 5, dayOfWeek: 3 }, 'Wed at 18:05'],
    [{ type: 'weekly', hour: 8, minute: 0 }, 'Mon at 08:00'],
    [{ type: 'weekly', hour: 8, minute: 0, dayOfWeek: 0 }, 'Sun at 08:00'],
    [{ type: 'weekly', hour: 8, minute: 0, dayOfWeek: 9 }, 'Tue at 08:00'],
    [{ type: 'weekly' }, 'Mon'],
    [{ type: 'daily' }, 'Daily'],
    [{ type: 'lunar', hour: 1, minute: 2 }, 'lunar at 01:02'],
  ])('%j reads %s', (schedule, text) => {
    expect(scheduleSummary(schedule)).toBe(text);
  });

  const now = Date.UTC(2026, 0, 15, 12, 0, 0);
  const s = 1000;
  const m = 60 * s;
  const h = 60 * m;
  it.each([
    [null, '--'],
    [now, 'just now'],
    [now - 59 * s, 'just now'],
    [now - 60 * s, '1m ago'],
    [now - 59 * m - 59 * s, '59m ago'],
    [now - h, '1h ago'],
    [now - 23 * h - 59 * m, '23h ago'],
    [now - 24 * h, new Date(now - 24 * h).toLocaleDateString()],
  ])('a run at %s was %s', (at, text) => {
    expect(timeSince(at, now)).toBe(text);
  });

  it.each([
    [undefined, '--'],
    [now - m, 'soon'],
    [now, 'soon'],
    [now + 1, 'in <1m'],
    [now + 30 * s, 'in <1m'],
    [now + 60 * s, 'in 1m'],
    [now + 59 * m, 'in 59m'],
    [now + 90 * m, 'in 1h'],
    [now + 23 * h + 59 * m, 'in 23h'],
    [now + 24 * h, new Date(now + 24 * h).toLocaleDateString()],
  ])('a run due at %s is %s', (at, text) => {
    expect(timeUntil(at, now)).toBe(text);
  });

  it.each([
    [false, 'success', 'success'],
    [false, 'error', 'error'],
    [false, 'running', 'running'],
    [true, 'success', 'running'],
    [false, null, 'idle'],
    [true, null, 'running'],
  ])('pending %s with last status %s shows %s', (pending, last, shown) => {
    expect(shownStatus(pending, last)).toBe(shown);
  });
});

describe('workflow form', () => {
  it('offers the schedule kinds in order, manual first', () => {
    expect(SCHEDULE_CHOICES.map((c) => `${c.kind}=${c.label}`)).toEqual([
      'manual=Manual only',
      'interval_15m=Every 15 min',
      'interval_30m=Every 30 min',
      'interval_1h=Every hour',
      'interval_3h=Every 3 hours',
      'interval_6h=Every 6 hours',
      'interval_12h=Every 12 hours',
      'daily=Daily at...',
      'weekdays=Weekdays at...',
      'weekly=Weekly on...',
    ]);
  });

  it.each([
    ['', 'prompt', 'Name is required'],
    ['   ', '', 'Name is required'],
    ['Briefing', ' \n ', 'Prompt is required'],
    ['Briefing', 'Show CPU', null],
  ])('name %j and prompt %j: %s', (name, prompt, error) => {
    expect(validateWorkflowForm(name, prompt)).toBe(error);
  });

  it.each([
    ['manual', { type: 'manual' }],
    ['interval_1h', { type: 'interval_1h' }],
    ['daily', { type: 'daily', hour: 7, minute: 45 }],
    ['weekdays', { type: 'weekdays', hour: 7, minute: 45 }],
    ['weekly', { type: 'weekly', hour: 7, minute: 45, dayOfWeek: 3 }],
  ])('a %s schedule is sent as %j', (kind, schedule) => {
    expect(buildSchedule(kind, 7, 45, 3)).toEqual(schedule);
  });

  it.each([
    ['9', 23, 9],
    ['24', 23, 23],
    ['99', 59, 59],
    ['-3', 23, 0],
    ['', 23, 0],
    ['abc', 59, 0],
    ['07', 59, 7],
  ])('typing %j into a field up to %i holds %i', (typed, high, held) => {
    expect(clampField(typed, 0, high)).toBe(held);
  });
});

describe('settings rules', () => {
  it('offers the providers in order, Zarn Auto and the local server without a key', () => {
    expect(PROVIDERS.map((p) => [p.id, p.label, p.needsKey])).toEqual([
      ['zarn-auto', 'Zarn Auto (free)', false],
      ['anthropic', 'Anthropic (Claude)', true],
      ['openai', 'OpenAI (GPT-4o)', true],
      ['gemini', 'Google Gemini', true],
      ['openrouter', 'OpenRouter', true],
      ['local', 'Local model server', false],
    ]);
  });

  it.each([
    ['anthropic', 'sk-ant-…'],
    ['openai', 'sk-…'],
    ['gemini', 'AIza…'],
    ['openrouter', 'sk-or-…'],
    ['zarn-auto', 'API key…'],
    ['something-else', 'API key…'],
  ])('the key field of %s shows %s', (provider, placeholder) => {
    expect(keyPlaceholder(provider)).toBe(placeholder);
  });

  it.each([
    ['openai', 'openai'],
    ['unknown', 'zarn-auto'],
    [undefined, 'zarn-auto'],
  ])('the current provider for %s is %s', (id, shown) => {
    expect(currentProvider(id).id).toBe(shown);
  });

  const current = 'http://127.0.0.1:3001';
  it.each([
    ['', null],
    ['   ', null],
    [current, null],
    [`  ${current}  `, null],
    [' http://127.0.0.1:4000 ', 'http://127.0.0.1:4000'],
  ])('saving the endpoint %j saves %s', (typed, saved) => {
    expect(addressToSave(typed, current)).toBe(saved);
  });

  it.each([
    [0.3, '30%'],
    [0.35000000000000003, '35%'],
    [0.95, '95%'],
    [1, '100%'],
  ])('opacity %s reads %s', (opacity, text) => {
    expect(opacityPercent(opacity)).toBe(text);
  });

  it.each([
    ['Not logged in. Click "Login with Tolva" in Settings, or set a direct provider API key.', true],
    ["Zarn Core isn't reachable at http://x. Start it, or switch providers in Settings.", true],
    ['OpenAI API key not set', false],
    ['Anthropic API error 529: overloaded', false],
  ])('%s points at the settings: %s', (text, points) => {
    expect(mentionsSettings(text)).toBe(points);
  });
});

describe('help when the provider cannot answer', () => {
  it.each([
    ["Zarn Core isn't reachable at http://localhost:3001. Start it, or switch providers in Settings.", true],
    ['Not logged in. Click "Login with Tolva" in Settings, or set a direct provider API key.', true],
    ['OpenAI API key not set', true],
    ['Choose a model for the local model server in Settings', true],
    ['Anthropic error 529: overloaded', false],
    ['', false],
  ])('%s', (text, helps) => {
    const help = providerHelp(text);
    expect(help !== null).toBe(helps);
    if (help) expect(help).toMatch(/Local model server/);
  });
});
