import { Check, FlaskConical, X } from 'lucide-preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import type { ApprovalDecision } from '../lib/approvals';
import { changeSizes, changeSummary, type TrialChange, type TrialResult } from '../lib/trial';
import type { PendingApproval } from '../stores/chat';
import { LineIcon } from './icons';
import { ShownText } from './ShownText';

const KIND_LABEL: Record<TrialChange['kind'], string> = { added: 'Added', modified: 'Modified', deleted: 'Deleted' };
// A short list opens its diffs; a long one keeps them folded so the buttons stay in reach.
const OPEN_DIFFS_UP_TO = 3;

/** A unified diff, each line marked as added, removed or context for its colour. */
function Diff({ text }: { text: string }) {
  const lines = text.replace(/\n$/, '').split('\n');
  return (
    <pre class="trial-diff" dir="ltr">
      {lines.map((line, i) => {
        const kind = line.startsWith('+') && !line.startsWith('+++') ? 'add' : line.startsWith('-') && !line.startsWith('---') ? 'del' : line.startsWith('@@') ? 'hunk' : 'ctx';
        return (
          <span key={i} class={`diff-line ${kind}`}>
            <ShownText text={line} />
            {'\n'}
          </span>
        );
      })}
    </pre>
  );
}

function ChangeRow({ change, open }: { change: TrialChange; open: boolean }) {
  const head = (
    <>
      <span class={`trial-kind ${change.kind}`}>{KIND_LABEL[change.kind]}</span>
      <span class="trial-path" dir="ltr">
        <ShownText text={change.path} />
        {change.folder ? '/' : ''}
      </span>
      {!change.diff && <span class="trial-size">{change.link ? 'link' : changeSizes(change)}</span>}
    </>
  );
  if (!change.diff) return <li class="trial-change" data-kind={change.kind}>{head}</li>;
  return (
    <li class="trial-change" data-kind={change.kind}>
      <details open={open}>
        <summary>{head}</summary>
        <Diff text={change.diff} />
      </details>
    </li>
  );
}

/**
 * The card a trial leaves: what the command would change (nothing real has changed yet), its
 * output, and the choice to apply the changes or discard them. Esc discards.
 */
export function TrialCard({
  request,
  trial,
  answer,
  focus,
}: {
  request: PendingApproval;
  trial: TrialResult;
  answer: (id: string, decision: ApprovalDecision) => void;
  focus: boolean;
}) {
  const card = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (focus) card.current?.focus({ preventScroll: false });
  }, [focus]);
  const command = typeof request.args.command === 'string' ? request.args.command : typeof request.args._body === 'string' ? request.args._body : '';
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      answer(trial.id, 'discard');
    }
  };
  return (
    <div
      class="approval-card trial-card"
      ref={card}
      tabIndex={0}
      role="alertdialog"
      aria-label="Apply what the command changed in its trial?"
      data-approval={trial.id}
      data-trial={trial.requestId}
      onKeyDown={onKeyDown}
    >
      <div class="approval-head">
        <LineIcon icon={FlaskConical} size={13} class="approval-shield" />
        <span class="approval-ask">Tried in a sandbox: nothing real has changed yet</span>
      </div>
      {command && (
        <dl class="approval-args">
          <div class="approval-arg">
            <dt>Command</dt>
            <dd class="arg-value" dir="ltr">
              <ShownText text={command} />
            </dd>
          </div>
        </dl>
      )}
      <p class="trial-summary">
        {trial.success ? 'It ended without an error.' : `It failed (${trial.error ?? 'an error'}).`} {changeSummary(trial)}
      </p>
      {trial.changes.length > 0 && (
        <ul class="trial-changes" aria-label="What it would change">
          {trial.changes.map((c) => (
            <ChangeRow key={`${c.kind}:${c.path}`} change={c} open={trial.changes.length <= OPEN_DIFFS_UP_TO} />
          ))}
        </ul>
      )}
      {trial.closed.length > 0 && (
        <p class="settings-note">
          Kept closed in the trial (other file systems are mounted inside): {trial.closed.join(', ')}. Writes there failed.
        </p>
      )}
      {trial.output !== '' && (
        <details class="trial-output">
          <summary>Command output</summary>
          <pre dir="ltr">
            <ShownText text={trial.output} />
          </pre>
        </details>
      )}
      {request.error && (
        <div class="form-error" role="alert">
          {request.error}
        </div>
      )}
      <div class="approval-actions">
        <button class="small-btn accent" disabled={request.answering} onClick={() => answer(trial.id, 'apply')}>
          <LineIcon icon={Check} size={11} /> Apply
        </button>
        <button class="small-btn deny" disabled={request.answering} onClick={() => answer(trial.id, 'discard')}>
          <LineIcon icon={X} size={11} /> Discard
        </button>
        <span class="approval-keys">Esc discards</span>
      </div>
    </div>
  );
}
