import { Check, CheckCheck, ShieldQuestion, X } from 'lucide-preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { approvalFields, approvalTitle, rememberText, type ApprovalDecision } from '../lib/approvals';
import type { PendingApproval } from '../stores/chat';
import { Icon, LineIcon, toolIcon } from './icons';

/**
 * A tool call the agent waits on, with everything it will do spelled out. The card takes the
 * keyboard focus when it appears, so Enter allows once and Esc denies without reaching for the
 * mouse; the buttons stay reachable with Tab.
 */
export function ApprovalCard({
  request,
  answer,
  focus,
}: {
  request: PendingApproval;
  answer: (id: string, decision: ApprovalDecision) => void;
  focus: boolean;
}) {
  const card = useRef<HTMLDivElement>(null);
  // Focused before the card is first painted: a key pressed as soon as it shows goes to it, not
  // to whatever had the focus a frame earlier.
  useLayoutEffect(() => {
    if (focus) card.current?.focus({ preventScroll: false });
  }, [focus]);
  const decide = (decision: ApprovalDecision) => answer(request.id, decision);
  const onKeyDown = (e: KeyboardEvent) => {
    // Enter on a focused button presses that button; only Enter on the card itself means "once".
    if (e.key === 'Enter' && e.target === card.current) {
      e.preventDefault();
      decide('once');
    } else if (e.key === 'Escape') {
      e.preventDefault();
      decide('deny');
    }
  };
  const fields = approvalFields(request.args);
  return (
    <div
      class="approval-card"
      ref={card}
      tabIndex={0}
      role="alertdialog"
      aria-label={`Allow ${approvalTitle(request.name)}?`}
      data-approval={request.id}
      data-tool={request.name}
      onKeyDown={onKeyDown}
    >
      <div class="approval-head">
        <LineIcon icon={ShieldQuestion} size={13} class="approval-shield" />
        <span class="approval-ask">Zarn wants to use</span>
        <Icon name={toolIcon(request.name)} size={12} class="tool-icon" />
        <span class="approval-name">{approvalTitle(request.name)}</span>
      </div>
      {fields.length > 0 && (
        <dl class="approval-args">
          {fields.map((f) => (
            <div class="approval-arg" key={f.label} data-arg={f.label}>
              <dt>{f.label}</dt>
              <dd class={f.block ? 'block' : undefined}>{f.value}</dd>
            </div>
          ))}
        </dl>
      )}
      <p class="approval-remember">{rememberText(request.rememberAs)}</p>
      {request.error && (
        <div class="form-error" role="alert">
          {request.error}
        </div>
      )}
      <div class="approval-actions">
        <button class="small-btn accent" disabled={request.answering} onClick={() => decide('once')}>
          <LineIcon icon={Check} size={11} /> Allow once
        </button>
        <button class="small-btn" disabled={request.answering} onClick={() => decide('always')}>
          <LineIcon icon={CheckCheck} size={11} /> Always allow
        </button>
        <button class="small-btn deny" disabled={request.answering} onClick={() => decide('deny')}>
          <LineIcon icon={X} size={11} /> Deny
        </button>
        <span class="approval-keys">Enter allows once · Esc denies</span>
      </div>
    </div>
  );
}
