import { Check, ChevronDown, ChevronUp, ListChecks, Minus, Users } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import {
  currentCall,
  helperSeconds,
  helpersLine,
  planProgress,
  stateStatus,
  type HelperAgent,
  type PlanStep,
} from '../lib/agents';
import { elapsedClock, stepDetail } from '../lib/running';
import type { ToolCall } from '../stores/chat';
import { Icon, LineIcon, toolIcon } from './icons';
import { ShownText } from './ShownText';
import { ToolCallCard } from './ToolCallCard';
import '../styles/agents.css';

/** The page clock in milliseconds, advancing every second while `ticking`. */
export function useNow(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    if (!ticking) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [ticking]);
  return now;
}

const STEP_WORDS: Record<PlanStep['status'], string> = {
  pending: 'to do',
  in_progress: 'in progress',
  done: 'done',
  skipped: 'skipped',
};

function PlanMarker({ status }: { status: PlanStep['status'] }) {
  if (status === 'done') return <LineIcon icon={Check} size={9} />;
  if (status === 'skipped') return <LineIcon icon={Minus} size={9} />;
  return <i />;
}

export function PlanSteps({ steps }: { steps: readonly PlanStep[] }) {
  return (
    <ol class="plan-steps">
      {steps.map((s, i) => (
        <li key={i} class={`plan-step ${s.status}`} data-status={s.status}>
          <span class="plan-marker" role="img" aria-label={STEP_WORDS[s.status]}>
            <PlanMarker status={s.status} />
          </span>
          <span class="plan-text">
            <ShownText text={s.text} />
          </span>
        </li>
      ))}
    </ol>
  );
}

/** The run's plan at the top of the Running tab. */
export function PlanCard({ steps }: { steps: readonly PlanStep[] }) {
  return (
    <section class="plan-card" aria-label="Plan">
      <div class="plan-head">
        <LineIcon icon={ListChecks} size={12} />
        <span class="plan-title">Plan</span>
        <span class="plan-progress">{planProgress(steps)}</span>
      </div>
      <PlanSteps steps={steps} />
    </section>
  );
}

/** The plan above the answer it belongs to, folded until the reader opens it. */
export function PlanFold({ steps }: { steps: readonly PlanStep[] }) {
  const [open, setOpen] = useState(false);
  return (
    <div class={`plan-fold${open ? ' open' : ''}`}>
      <button type="button" class="plan-fold-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <LineIcon icon={ListChecks} size={11} />
        <span class="plan-title">Plan</span>
        <span class="plan-progress">{planProgress(steps)}</span>
        <LineIcon icon={open ? ChevronUp : ChevronDown} size={11} class="plan-chevron" />
      </button>
      {open && <PlanSteps steps={steps} />}
    </div>
  );
}

/** What an agent is doing now: its running call and what it works on, or nothing. */
function CurrentTool({ call }: { call: ToolCall | undefined }) {
  if (!call) return null;
  const detail = stepDetail(call.args);
  return (
    <span class="agent-current" dir="ltr">
      <Icon name={toolIcon(call.name)} size={10} class="tool-icon" />
      <ShownText text={detail ? `${call.name}: ${detail}` : call.name} />
    </span>
  );
}

/** One helper: its name, state, current tool and time, then its tool cards. */
export function HelperNode({ helper, now }: { helper: HelperAgent; now: number }) {
  const status = stateStatus(helper.state);
  return (
    <li class={`agent-node helper ${helper.state}`} data-agent={helper.name} data-state={helper.state}>
      <div class="agent-head">
        <span class={`agent-dot ${status}`} aria-hidden="true" />
        <span class="agent-name">
          <ShownText text={helper.name} />
        </span>
        <span class={`status-pill ${status}`}>
          <i />
          {helper.state}
        </span>
        <span class="agent-time">{elapsedClock(helperSeconds(helper, now))}</span>
      </div>
      <div class="agent-task" title={helper.task}>
        <ShownText text={helper.task} />
      </div>
      {helper.state === 'running' && <CurrentTool call={currentCall(helper)} />}
      {helper.error && <div class="agent-error">{helper.error}</div>}
      {helper.plan && <PlanSteps steps={helper.plan} />}
      {helper.calls.length > 0 && (
        <div class="agent-calls">
          {helper.calls.map((c) => (
            <ToolCallCard key={c.id} call={c} />
          ))}
        </div>
      )}
    </li>
  );
}

/** The Running tab's tree: the conversation's agent and, under it, every helper it started. */
export function AgentTree({
  helpers,
  active,
  seconds,
  parentCall,
}: {
  helpers: readonly HelperAgent[];
  active: boolean;
  seconds: number;
  parentCall: ToolCall | undefined;
}) {
  const now = useNow(helpers.some((h) => h.state === 'running'));
  return (
    <section class="agent-tree" aria-label="Agents">
      <div class="agent-node parent" data-state={active ? 'running' : 'done'}>
        <div class="agent-head">
          <span class={`agent-dot ${active ? 'running' : 'success'}`} aria-hidden="true" />
          <span class="agent-name">Zarn</span>
          <span class={`status-pill ${active ? 'running' : 'success'}`}>
            <i />
            {active ? 'running' : 'done'}
          </span>
          {active && <span class="agent-time">{elapsedClock(seconds)}</span>}
        </div>
        {active && <CurrentTool call={parentCall} />}
      </div>
      <ul class="agent-children">
        {helpers.map((h) => (
          <HelperNode key={h.id} helper={h} now={now} />
        ))}
      </ul>
    </section>
  );
}

/** One spawn_agents call in the conversation: its helpers, folded into one card. */
export function SpawnCard({ call, helpers }: { call: ToolCall; helpers: readonly HelperAgent[] }) {
  const [open, setOpen] = useState(false);
  const now = useNow(helpers.some((h) => h.state === 'running'));
  return (
    <div class={`tool-card spawn-card ${call.status}`} data-tool={call.name} data-status={call.status}>
      <button type="button" class="tool-card-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <LineIcon icon={Users} size={11} class="tool-icon" />
        <span class="tool-name">{call.name}</span>
        <span class="tool-summary">{helpersLine(helpers)}</span>
        <span class={`tool-dot ${call.status}`} />
        {call.durationMs ? <span class="tool-duration">{call.durationMs}ms</span> : null}
        <Icon name={open ? 'chevronUp' : 'chevronDown'} size={11} class="tool-chevron" />
      </button>
      {open && (
        <ul class="agent-children">
          {helpers.map((h) => (
            <HelperNode key={h.id} helper={h} now={now} />
          ))}
        </ul>
      )}
    </div>
  );
}
