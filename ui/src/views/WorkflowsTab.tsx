import { ChevronUp, Clock, Play, Settings, X } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { errorText } from '../lib/errors';
import { useBackendEvent } from '../lib/useBackendEvent';
import {
  DAY_NAMES,
  SCHEDULE_CHOICES,
  buildSchedule,
  clampField,
  scheduleSummary,
  shownStatus,
  timeSince,
  timeUntil,
  validateWorkflowForm,
} from '../lib/workflowFormat';
import { plural } from '../lib/running';
import { workflowListStore } from '../stores';
import { useStore } from '../stores/store';
import { isWorkflow, readWorkflowList, type Workflow } from '../stores/workflows';
import { LineIcon } from './icons';

/** Redraws every 30 seconds, so "in 5m" and "3m ago" stay true while the tab is open. */
function useClock(): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

export function NewWorkflowForm({ onClose }: { onClose: () => void }) {
  const [name, setName] = useState('');
  const [prompt, setPrompt] = useState('');
  const [kind, setKind] = useState('manual');
  const [day, setDay] = useState(1);
  const [hour, setHour] = useState(9);
  const [minute, setMinute] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const nameField = useRef<HTMLInputElement>(null);
  const choice = SCHEDULE_CHOICES.find((c) => c.kind === kind);

  useEffect(() => nameField.current?.focus(), []);

  const create = async () => {
    const invalid = validateWorkflowForm(name, prompt);
    if (invalid) {
      setError(invalid);
      return;
    }
    setError(null);
    setCreating(true);
    try {
      const created = await bridge().invoke('workflow:create', {
        name: name.trim(),
        prompt: prompt.trim(),
        schedule: buildSchedule(kind, hour, minute, day),
        enabled: true,
      });
      if (isWorkflow(created)) workflowListStore.upsert(created);
      onClose();
    } catch (e) {
      setError(errorText(e, 'Failed to create workflow'));
    } finally {
      setCreating(false);
    }
  };

  // Held inside the range as it is typed; the field shows the held value at once.
  const numberInput = (value: number, high: number, set: (n: number) => void, label: string) => (
    <input
      class="text-field num"
      type="number"
      min={0}
      max={high}
      value={value}
      aria-label={label}
      onInput={(e) => {
        const field = e.target as HTMLInputElement;
        const held = clampField(field.value, 0, high);
        set(held);
        if (field.value !== String(held)) field.value = String(held);
      }}
    />
  );

  return (
    <div class="wf-form">
      <div class="wf-form-title">New Workflow</div>
      <label class="caption" for="wf-name">
        NAME
      </label>
      <input
        id="wf-name"
        ref={nameField}
        class="text-field"
        type="text"
        value={name}
        placeholder="e.g. Morning briefing"
        onInput={(e) => setName((e.target as HTMLInputElement).value)}
      />
      <label class="caption" for="wf-prompt">
        WHAT SHOULD ZARN DO?
      </label>
      <textarea
        id="wf-prompt"
        class="text-field area"
        rows={3}
        value={prompt}
        placeholder="e.g. Show me CPU and RAM usage, then open Slack"
        onInput={(e) => setPrompt((e.target as HTMLTextAreaElement).value)}
      />
      <label class="caption" for="wf-schedule">
        SCHEDULE
      </label>
      <div class="wf-schedule-row">
        <select id="wf-schedule" class="text-field select" value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
          {SCHEDULE_CHOICES.map((c) => (
            <option key={c.kind} value={c.kind}>
              {c.label}
            </option>
          ))}
        </select>
        {choice?.day && (
          <select
            class="text-field select"
            aria-label="Day"
            value={day}
            onChange={(e) => setDay(Number((e.target as HTMLSelectElement).value))}
          >
            {DAY_NAMES.map((d, i) => (
              <option key={d} value={i}>
                {d}
              </option>
            ))}
          </select>
        )}
        {choice?.time && (
          <span class="wf-time">
            {numberInput(hour, 23, setHour, 'Hour')}
            <span class="wf-time-sep">:</span>
            {numberInput(minute, 59, setMinute, 'Minute')}
          </span>
        )}
      </div>
      {error && <div class="form-error">{error}</div>}
      <div class="wf-form-buttons">
        <button class="small-btn" onClick={onClose}>
          Cancel
        </button>
        <button class="small-btn accent" disabled={creating} onClick={() => void create()}>
          {creating ? 'Creating…' : 'Create Workflow'}
        </button>
      </div>
    </div>
  );
}

export function WorkflowRow({ workflow: w, now }: { workflow: Workflow; now: number }) {
  const [open, setOpen] = useState(false);
  const [runPending, setRunPending] = useState(false);
  const status = shownStatus(runPending, w.lastStatus);
  const output = typeof w.lastOutput === 'string' ? w.lastOutput : '';
  const kind = w.schedule?.type ?? 'manual';

  // A finished run ends the pending one and opens the row on its result; a running one is
  // pending even when another window or the scheduler started it.
  useEffect(() => {
    if (w.lastStatus === 'success' || w.lastStatus === 'error') {
      setRunPending(false);
      if (output) setOpen(true);
    } else if (w.lastStatus === 'running') {
      setRunPending(true);
    }
  }, [w.lastStatus, w.lastOutput]);

  const toggle = () => {
    bridge()
      .invoke('workflow:toggle', { id: w.id })
      .then((changed) => {
        if (isWorkflow(changed)) workflowListStore.upsert(changed);
      })
      .catch(() => {});
  };
  const runNow = () => {
    setRunPending(true);
    bridge()
      .invoke('workflow:run', { id: w.id })
      .catch(() => setRunPending(false));
  };
  const remove = () => {
    bridge()
      .invoke('workflow:delete', { id: w.id })
      .then(() => workflowListStore.remove(w.id))
      .catch(() => {});
  };

  return (
    <li class={w.enabled ? 'wf-row' : 'wf-row disabled'} data-id={w.id} data-status={status}>
      <div class="wf-head">
        <button
          class={w.enabled ? 'switch small on' : 'switch small'}
          role="switch"
          aria-checked={!!w.enabled}
          aria-label={w.enabled ? 'Disable workflow' : 'Enable workflow'}
          onClick={toggle}
        >
          <i />
        </button>
        <div class="wf-main" onClick={() => setOpen(!open)}>
          <div class="wf-name-line">
            <bdi class="wf-name">{w.name}</bdi>
            <span class="status-tag" data-status={status}>
              {status}
            </span>
          </div>
          <div class="wf-meta">
            <LineIcon icon={Clock} size={10} />
            <span class="wf-schedule">{scheduleSummary(w.schedule)}</span>
            {typeof w.lastRun === 'number' && <span class="wf-last">last: {timeSince(w.lastRun, now)}</span>}
            {typeof w.nextRun === 'number' && kind !== 'manual' && (
              <span class="wf-next">next: {timeUntil(w.nextRun, now)}</span>
            )}
          </div>
        </div>
        <div class="wf-actions">
          <button class="small-btn wf-run" title="Run now" disabled={status === 'running'} onClick={runNow}>
            {status === 'running' ? (
              '…'
            ) : (
              <>
                <LineIcon icon={Play} size={10} />
                Run now
              </>
            )}
          </button>
          <button class="icon-btn danger" title="Delete" aria-label="Delete" onClick={remove}>
            <LineIcon icon={X} size={12} />
          </button>
        </div>
      </div>
      {status === 'running' && (
        <div class="wf-running">
          <i />
          Running workflow…
        </div>
      )}
      {!open && output && (
        <button class="wf-peek" data-status={status} onClick={() => setOpen(true)}>
          <span class="caption">LAST RESULT · click to expand</span>
          <span class="wf-peek-text">
            <bdi>{output}</bdi>
          </span>
        </button>
      )}
      {open && (
        <div class="wf-detail">
          <div class="wf-detail-head">
            <span class="caption">PROMPT</span>
            <button class="link-btn" onClick={() => setOpen(false)}>
              collapse <LineIcon icon={ChevronUp} size={10} />
            </button>
          </div>
          <pre class="wf-prompt">
            <bdi>{w.prompt}</bdi>
          </pre>
          {output && (
            <>
              <div class="caption wf-result-caption">
                LAST RESULT ({String(w.lastStatus ?? '').toUpperCase()})
                {typeof w.lastRun === 'number' ? ` · ${timeSince(w.lastRun, now)}` : ''}
              </div>
              <pre class="wf-output" data-status={w.lastStatus ?? 'idle'} tabIndex={0}>
                <bdi>{output}</bdi>
              </pre>
            </>
          )}
        </div>
      )}
    </li>
  );
}

/** Scheduled prompts: the list, a form to create one, and each one's last result. */
export function WorkflowsTab() {
  const { workflows } = useStore(workflowListStore);
  const [loading, setLoading] = useState(true);
  const [formOpen, setFormOpen] = useState(false);
  const now = useClock();

  useEffect(() => {
    bridge()
      .invoke('workflow:list')
      .then((result) => {
        const list = readWorkflowList(result);
        if (list) workflowListStore.setWorkflows(list);
      })
      .catch(() => {})
      .finally(() => setLoading(false));
  }, []);
  useBackendEvent('workflow:update', (payload) => {
    const list = readWorkflowList(payload);
    if (list) workflowListStore.setWorkflows(list);
  });

  const active = workflows.filter((w) => w.enabled).length;
  let body;
  if (loading) body = <div class="tab-loading">Loading…</div>;
  else if (workflows.length === 0)
    body = (
      <div class="tab-empty">
        <span class="tab-empty-icon">
          <LineIcon icon={Settings} size={18} />
        </span>
        <div class="tab-empty-title">No workflows yet</div>
        <p class="tab-empty-text">
          Create a workflow to automate tasks on a schedule - like checking stats, opening apps, or sending summaries
          every morning.
        </p>
        <div class="try-box mono">
          Try: "Show CPU and RAM usage"
          <br />
          Schedule: Every hour
        </div>
      </div>
    );
  else
    body = (
      <ul class="wf-list">
        {workflows.map((w) => (
          <WorkflowRow key={w.id} workflow={w} now={now} />
        ))}
      </ul>
    );

  return (
    <section class="tab-panel workflows-tab">
      <div class="wf-header">
        <span class="wf-count">
          {plural(workflows.length, 'workflow')}
          {active > 0 && <span class="wf-active"> · {active} active</span>}
        </span>
        <button class="small-btn accent" onClick={() => setFormOpen(!formOpen)}>
          {formOpen ? 'Cancel' : '+ New Workflow'}
        </button>
      </div>
      {formOpen && <NewWorkflowForm onClose={() => setFormOpen(false)} />}
      {body}
    </section>
  );
}
