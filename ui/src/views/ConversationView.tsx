import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Settings, TriangleAlert } from 'lucide-preact';
import { mentionsSettings, providerHelp } from '../lib/settingsRules';
import { chatStore, uiStore } from '../stores';
import type { ChatMessage } from '../stores/chat';
import { useStore } from '../stores/store';
import { AssistantAvatar, UserAvatar } from './Avatar';
import { LineIcon } from './icons';
import { MarkdownContent } from './MarkdownContent';
import { ToolCallCard } from './ToolCallCard';
import { PlanFold, SpawnCard } from './AgentViews';
import { PLAN_TOOL, SPAWN_TOOL } from '../lib/agents';
import { ApprovalCard } from './ApprovalCard';
import { ServerRequestCards } from './ServerRequestCards';
import { MessageAttachments } from './Attachments';
import { MessageActions, type FocusRequest, type VersionControls } from './MessageControls';
import { usageText } from '../lib/tree';
import type { ApprovalDecision } from '../lib/approvals';
import { markPainted } from '../lib/marks';

const PIN_DISTANCE = 48;

const neverEditing = () => {};

/** Whether the user asked their system for less motion: then the view jumps instead of gliding. */
const prefersReducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

/**
 * Why a run failed, in the words the agent wrote for the user, with a way to the settings; once
 * recorded it can be answered again (the message it replies to is asked anew).
 */
function ErrorRow({ message, actions }: { message: ChatMessage; actions: ComponentChildren }) {
  return (
    <div class="msg-row error" data-role="error" role="alert">
      <div class="avatar avatar-error" aria-hidden="true">
        <LineIcon icon={TriangleAlert} size={14} />
      </div>
      <div class="msg-body">
        <div class="msg-label error">Zarn could not answer</div>
        <div class="msg-error-text">{message.content}</div>
        {providerHelp(message.content) && <div class="msg-error-hint">{providerHelp(message.content)}</div>}
        {mentionsSettings(message.content) && (
          <button class="error-action" onClick={() => uiStore.setTab('settings')}>
            <LineIcon icon={Settings} size={11} />
            Open Settings
          </button>
        )}
        {actions}
      </div>
    </div>
  );
}

// Where the keys go, first match wins: an arrow that became disabled hands them to the other.
const FOCUS_TARGETS: Record<FocusRequest['control'], string[]> = {
  prev: ['.branch-prev', '.branch-next'],
  next: ['.branch-next', '.branch-prev'],
  edit: ['.msg-edit'],
  regenerate: ['.msg-regenerate'],
};

export function ConversationView({
  answerApproval,
  controls,
}: {
  answerApproval: (id: string, decision: ApprovalDecision, ruleChoice?: number) => void;
  /** Edit, regenerate and the branch arrows; without it a message offers copying only. */
  controls?: VersionControls;
}) {
  const { messages, activeToolCalls, pendingApprovals, isStreaming, isThinking, currentThinking, usageTotal, helpers } =
    useStore(chatStore);
  // The plan shows folded with its answer, so its calls need no cards of their own.
  const cards = activeToolCalls.filter((c) => c.name !== PLAN_TOOL);
  const scroller = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  const [editingId, setEditingId] = useState<string | null>(null);
  // The control that gets the keys back once the conversation is drawn again after a change
  // (a switched version, an edit, a regenerated answer), so the keyboard never lands nowhere.
  // The arrows are asked for once the conversation was read back after the change, not before
  // (the old version's arrows are still there until then): such a request waits for other messages.
  const focusRequest = useRef<{ request: FocusRequest; shown: ChatMessage[] | null } | null>(null);
  const requestFocus = (request: FocusRequest) => {
    const waits = request.control === 'prev' || request.control === 'next';
    focusRequest.current = { request, shown: waits ? chatStore.get().messages : null };
  };

  useLayoutEffect(() => {
    const pending = focusRequest.current;
    const el = scroller.current;
    if (!pending || !el || isStreaming || pending.shown === messages) return;
    const { request } = pending;
    for (const selector of FOCUS_TARGETS[request.control]) {
      const target = el.querySelector<HTMLButtonElement>(`${selector}[data-at="${request.at}"]:not(:disabled)`);
      if (target) {
        focusRequest.current = null;
        target.focus();
        return;
      }
    }
  });

  // For the benchmarks: when the conversation or the answer's latest text reaches the screen.
  useLayoutEffect(() => {
    markPainted('painted', { messages: messages.length, length: messages[messages.length - 1]?.content.length ?? 0 });
  }, [messages]);

  // Scroll smoothly to the end when a message is added or streaming starts or stops.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTo({ top: el.scrollHeight, behavior: prefersReducedMotion() ? 'auto' : 'smooth' });
  }, [messages.length, isStreaming, pendingApprovals.length]);

  // While an answer grows, follow it as long as the reader has not scrolled away from the end.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && pinned.current) el.scrollTop = el.scrollHeight;
  });

  const onScroll = () => {
    const el = scroller.current;
    if (el) pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < PIN_DISTANCE;
  };

  const last = messages.length - 1;
  // The controls under an answer or a failed run: neither is ever edited in place.
  const answerActions = (m: ChatMessage, at: number) => (
    <MessageActions
      message={m}
      at={at}
      busy={isStreaming}
      controls={controls}
      editing={false}
      setEditing={neverEditing}
      requestFocus={requestFocus}
    />
  );
  return (
    <div class="conversation" ref={scroller} onScroll={onScroll}>
      {messages.map((m, i) =>
        m.role === 'error' ? (
          <ErrorRow
            key={m.id}
            message={m}
            actions={answerActions(m, i)}
          />
        ) : (
          <div class={`msg-row ${m.role}`} key={m.id} data-role={m.role}>
            {m.role === 'user' ? <UserAvatar /> : <AssistantAvatar />}
            <div class="msg-body">
              {m.role === 'user' ? (
                <>
                  <div class="msg-label">You</div>
                  {m.attachments && m.attachments.length > 0 && <MessageAttachments records={m.attachments} />}
                  {editingId === m.id ? null : m.content !== '' && <div class="msg-text">{m.content}</div>}
                  <MessageActions
                    message={m}
                    at={i}
                    busy={isStreaming}
                    controls={controls}
                    editing={editingId === m.id}
                    setEditing={(on) => setEditingId(on ? m.id : null)}
                    requestFocus={requestFocus}
                  />
                </>
              ) : (
                <>
                  <div class="msg-label zarn">
                    Zarn
                    {i === last && isStreaming && (
                      <span class="stream-dots" role="img" aria-label="Writing">
                        <i />
                        <i />
                        <i />
                      </span>
                    )}
                  </div>
                  {m.plan && <PlanFold steps={m.plan} />}
                  {m.content === '' ? <div class="msg-thinking">Thinking…</div> : <MarkdownContent content={m.content} />}
                  {!(i === last && isStreaming) && answerActions(m, i)}
                </>
              )}
            </div>
          </div>
        ),
      )}
      {cards.length > 0 && (
        <div class="tool-list">
          <div class="tool-list-label">Actions</div>
          {cards.map((c) =>
            c.name === SPAWN_TOOL ? (
              <SpawnCard key={c.id} call={c} helpers={helpers.filter((h) => h.spawnCallId === c.id)} />
            ) : (
              <ToolCallCard key={c.id} call={c} />
            ),
          )}
        </div>
      )}
      {pendingApprovals.map((a, i) => (
        <ApprovalCard key={a.id} request={a} answer={answerApproval} focus={i === 0} />
      ))}
      {/* A tool server's questions; an approval the run waits on keeps the focus first. */}
      <ServerRequestCards focusFirst={pendingApprovals.length === 0} />
      {usageTotal && !isStreaming && (
        <div class="conversation-usage" data-testid="usage-total">
          Tokens in this conversation: {usageText(usageTotal)}
        </div>
      )}
      {isThinking && currentThinking !== '' && (
        <div class="reasoning">
          <div class="reasoning-label">Reasoning</div>
          <div class="reasoning-text">{currentThinking}</div>
        </div>
      )}
    </div>
  );
}
