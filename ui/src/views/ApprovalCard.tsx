import { Check, CheckCheck, FlaskConical, ShieldQuestion, TriangleAlert, X } from 'lucide-preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { approvalFields, approvalTitle, hiddenWarning, rememberText, type ApprovalDecision, type ApprovalField } from '../lib/approvals';
import type { PermissionRule } from '../lib/permissionRules';
import { escapeHidden, phraseText } from '../lib/shownText';
import type { PendingApproval } from '../stores/chat';
import { Icon, LineIcon, toolIcon } from './icons';
import { PhraseText, ShownText } from './ShownText';
import { TrialCard } from './TrialCard';
import '../styles/trial.css';

/**
 * One argument. The value is laid out left to right on its own (`dir="ltr"` and an isolate), and
 * characters that would not show are drawn as their codes, so the row reads as what runs.
 */
function ArgumentRow({ field, known }: { field: ApprovalField; known: boolean }) {
  return (
    <div class="approval-arg" data-arg={known ? field.label : undefined} data-arg-name={field.name}>
      <dt dir={known ? undefined : 'ltr'}>{known ? field.label : <ShownText text={field.name} />}</dt>
      <dd class={field.block ? 'arg-value block' : 'arg-value'} dir="ltr">
        <ShownText text={field.value} />
        {field.more > 0 && <span class="arg-more">{`\n… ${field.more} more characters`}</span>}
      </dd>
    </div>
  );
}

/** A narrow rule's button text: what it covers, shown as the text itself. */
function ruleChoiceText(rule: PermissionRule): string {
  if (rule.match === 'prefix') return `Always allow "${escapeHidden(rule.pattern ?? '')} …"`;
  return 'Always allow exactly this';
}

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
  answer: (id: string, decision: ApprovalDecision, ruleChoice?: number) => void;
  focus: boolean;
}) {
  const card = useRef<HTMLDivElement>(null);
  // Focused before the card is first painted: a key pressed as soon as it shows goes to it, not
  // to whatever had the focus a frame earlier.
  useLayoutEffect(() => {
    if (focus) card.current?.focus({ preventScroll: false });
  }, [focus]);
  // A narrow rule is passed only when one was chosen.
  const decide = (decision: ApprovalDecision, ruleChoice?: number) =>
    ruleChoice === undefined ? answer(request.id, decision) : answer(request.id, decision, ruleChoice);
  const onKeyDown = (e: KeyboardEvent) => {
    if (request.trying) return;
    // Enter on a focused button presses that button; only Enter on the card itself means "once".
    if (e.key === 'Enter' && e.target === card.current) {
      e.preventDefault();
      decide('once');
    } else if (e.key === 'Escape') {
      e.preventDefault();
      decide('deny');
    }
  };
  const fields = approvalFields(request.name, request.args);
  const warning = hiddenWarning(fields, request.name);
  const title = approvalTitle(request.name);
  if (request.trial) return <TrialCard request={request} trial={request.trial} answer={answer} focus={focus} />;
  return (
    <div
      class="approval-card"
      ref={card}
      tabIndex={0}
      role="alertdialog"
      aria-label={`Allow ${phraseText(title)}${request.agentName ? ` for the helper ${request.agentName}` : ''}?`}
      data-approval={request.id}
      data-tool={request.name}
      onKeyDown={onKeyDown}
    >
      <div class="approval-head">
        <LineIcon icon={ShieldQuestion} size={13} class="approval-shield" />
        {/* A helper agent's request says which helper asks. */}
        <span class="approval-ask">
          {request.agentName ? (
            <>
              Helper <span class="approval-agent"><ShownText text={request.agentName} /></span> wants to use
            </>
          ) : (
            'Zarn wants to use'
          )}
        </span>
        <Icon name={toolIcon(request.name)} size={12} class="tool-icon" />
        <span class="approval-name">
          <PhraseText phrase={title} />
        </span>
      </div>
      {warning && (
        <p class="approval-warning">
          <LineIcon icon={TriangleAlert} size={12} /> {warning}
        </p>
      )}
      {fields.used.length > 0 && (
        <dl class="approval-args">
          {fields.used.map((f) => (
            <ArgumentRow key={f.name} field={f} known={true} />
          ))}
        </dl>
      )}
      {fields.other.length > 0 && (
        // Arguments the tool does not read change nothing about what runs, but the model wrote
        // them, so they are shown too: apart, under their raw names, never with a tool's label.
        <div class="approval-other">
          <div class="approval-other-head">Other arguments (not used by this tool)</div>
          <dl class="approval-args">
            {fields.other.map((f) => (
              <ArgumentRow key={f.name} field={f} known={false} />
            ))}
          </dl>
        </div>
      )}
      <p class="approval-remember">
        <PhraseText phrase={rememberText(request.rememberAs)} />
      </p>
      {request.error && (
        <div class="form-error" role="alert">
          {request.error}
        </div>
      )}
      {request.trying ? (
        <p class="approval-trying" role="status">
          <LineIcon icon={FlaskConical} size={12} /> Trying it in a sandbox… nothing real changes until you apply it.
        </p>
      ) : (
        <div class="approval-actions">
          <button class="small-btn accent" disabled={request.answering} onClick={() => decide('once')}>
            <LineIcon icon={Check} size={11} /> Allow once
          </button>
          <button class="small-btn" disabled={request.answering} onClick={() => decide('always')}>
            <LineIcon icon={CheckCheck} size={11} /> Always allow
          </button>
          {(request.ruleChoices ?? []).map((choice) => (
            // A narrow rule instead of the whole tool: saved at the top of the permission rules.
            <button
              key={choice.index}
              class="small-btn rule-choice"
              data-rule-choice={choice.index}
              disabled={request.answering}
              title={choice.label}
              aria-label={`Always allow by the rule ${choice.label}`}
              onClick={() => decide('always', choice.index)}
            >
              <LineIcon icon={CheckCheck} size={11} /> {ruleChoiceText(choice.rule)}
            </button>
          ))}
          {request.canTry && (
            // The command runs once with its writes kept aside; the card then shows what it would change.
            <button class="small-btn try-btn" disabled={request.answering} onClick={() => decide('trial')}>
              <LineIcon icon={FlaskConical} size={11} /> Try in a sandbox
            </button>
          )}
          <button class="small-btn deny" disabled={request.answering} onClick={() => decide('deny')}>
            <LineIcon icon={X} size={11} /> Deny
          </button>
          <span class="approval-keys">Enter allows once · Esc denies</span>
        </div>
      )}
    </div>
  );
}
