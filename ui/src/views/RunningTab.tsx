import { Check, Moon, X } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import {
  actionsLine,
  elapsedClock,
  isRunActive,
  progressPercent,
  runTitle,
  stepClass,
  stepDetail,
  stepOutput,
} from '../lib/running';
import { PLAN_TOOL } from '../lib/agents';
import { chatStore } from '../stores';
import type { ToolCall } from '../stores/chat';
import { useStore } from '../stores/store';
import { AgentTree, PlanCard } from './AgentViews';
import { LineIcon } from './icons';

/** Counts whole seconds while `active`, back to 0 as soon as it is not. */
function useElapsedSeconds(active: boolean): number {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    if (!active) {
      setSeconds(0);
      return;
    }
    const timer = setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return seconds;
}

function StepMarker({ status }: { status: ToolCall['status'] }) {
  if (status === 'success') return <LineIcon icon={Check} size={10} />;
  if (status === 'error') return <LineIcon icon={X} size={10} />;
  return <i class="step-dot" />;
}

function Step({ call }: { call: ToolCall }) {
  const detail = stepDetail(call.args);
  const finished = call.status !== 'running';
  const output = finished && call.output ? stepOutput(call.output) : '';
  return (
    <li class={`step ${stepClass(call.status)}`} data-tool={call.name} data-status={call.status}>
      <span class="step-marker">
        <StepMarker status={call.status} />
      </span>
      <div class="step-body">
        <div class="step-head">
          <span class="step-name">{call.name}</span>
          <span class={`status-pill ${call.status}`}>
            <i />
            {call.status}
          </span>
          {call.durationMs ? <span class="step-duration">{call.durationMs}ms</span> : null}
        </div>
        {detail && <div class="step-detail">{detail}</div>}
        {output && <pre class="step-output" tabIndex={0}>{output}</pre>}
      </div>
    </li>
  );
}

/**
 * The current run step by step: its plan, progress and elapsed time, the helpers it started,
 * and one step per tool call (the plan's own calls are the plan above).
 */
export function RunningTab() {
  const { isStreaming, activeToolCalls, plan, helpers } = useStore(chatStore);
  const calls = activeToolCalls.filter((c) => c.name !== PLAN_TOOL);
  const active = isRunActive(isStreaming, activeToolCalls);
  const elapsed = useElapsedSeconds(active);

  if (!active && calls.length === 0 && !plan) {
    return (
      <section class="tab-panel running-tab">
        <div class="tab-empty">
          <span class="tab-empty-icon">
            <LineIcon icon={Moon} size={18} />
          </span>
          <div class="tab-empty-title">No task running</div>
          <div class="tab-empty-sub mono">Ask Zarn something to get started</div>
        </div>
      </section>
    );
  }

  const percent = progressPercent(calls);
  return (
    <section class="tab-panel running-tab">
      <div class="task-header">
        <div class="task-header-top">
          <span class="badge">
            <i />
            {active ? 'Running' : 'Done'}
          </span>
          {active && <span class="task-elapsed">{elapsedClock(elapsed)} elapsed</span>}
        </div>
        <div class="task-title">{runTitle(isStreaming, calls)}</div>
        <div class="task-sub">{actionsLine(calls)}</div>
      </div>
      {plan && <PlanCard steps={plan} />}
      {calls.length > 0 && (
        <div class="task-progress" role="progressbar" aria-label="Task progress" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
          <div class="task-progress-fill" style={{ width: `${percent}%` }} />
        </div>
      )}
      {helpers.length > 0 && (
        <AgentTree helpers={helpers} active={active} seconds={elapsed} parentCall={calls.find((c) => c.status === 'running')} />
      )}
      <ol class="steps">
        {calls.map((c) => (
          <Step key={c.id} call={c} />
        ))}
        {isStreaming && calls.length === 0 && (
          <li class="step running generating">
            <span class="step-marker">
              <i class="step-dot" />
            </span>
            <div class="step-body">
              <div class="step-head">
                <span class="step-title">Generating response…</span>
              </div>
            </div>
          </li>
        )}
      </ol>
    </section>
  );
}
