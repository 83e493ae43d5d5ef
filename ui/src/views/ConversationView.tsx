import type { ComponentChildren } from 'preact';
import { memo } from 'preact/compat';
import { useCallback, useLayoutEffect, useReducer, useRef, useState } from 'preact/hooks';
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
/** Messages drawn when a conversation is opened: its end, at once. */
const FIRST_DRAWN = 10;
/** Earlier messages drawn each time the reader comes near the top of what is drawn. */
const MORE_DRAWN = 20;
/** How near, in heights of the view: earlier messages are drawn before the reader gets there. */
const NEAR_TOP_VIEWS = 2;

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

/** Whether two records of a message draw the same row (a message read back is a new record). */
function sameMessage(a: ChatMessage, b: ChatMessage): boolean {
  if (a === b) return true;
  const keys = Object.keys(a) as (keyof ChatMessage)[];
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => a[k] === b[k] || (typeof a[k] === 'object' && JSON.stringify(a[k]) === JSON.stringify(b[k])));
}

interface RowProps {
  message: ChatMessage;
  at: number;
  /** The answer still being written. */
  writing: boolean;
  busy: boolean;
  controls?: VersionControls;
  editing: boolean;
  setEditingId: (id: string | null) => void;
  requestFocus: (request: FocusRequest) => void;
}

/**
 * One message. Drawn again only when its own message or its state changes, so a chunk of a
 * streamed answer redraws that answer alone, however long the conversation.
 */
const MessageRow = memo(
  function MessageRow({ message: m, at, writing, busy, controls, editing, setEditingId, requestFocus }: RowProps) {
    const actions = (
      <MessageActions
        message={m}
        at={at}
        busy={busy}
        controls={controls}
        editing={editing}
        setEditing={(on) => setEditingId(on ? m.id : null)}
        requestFocus={requestFocus}
      />
    );
    if (m.role === 'error') return <ErrorRow message={m} actions={actions} />;
    return (
      <div class={`msg-row ${m.role}`} data-role={m.role}>
        {m.role === 'user' ? <UserAvatar /> : <AssistantAvatar />}
        <div class="msg-body">
          {m.role === 'user' ? (
            <>
              <div class="msg-label">You</div>
              {m.attachments && m.attachments.length > 0 && <MessageAttachments records={m.attachments} />}
              {editing ? null : m.content !== '' && <div class="msg-text">{m.content}</div>}
              {actions}
            </>
          ) : (
            <>
              <div class="msg-label zarn">
                Zarn
                {writing && (
                  <span class="stream-dots" role="img" aria-label="Writing">
                    <i />
                    <i />
                    <i />
                  </span>
                )}
              </div>
              {m.plan && <PlanFold steps={m.plan} />}
              {m.content === '' ? <div class="msg-thinking">Thinking…</div> : <MarkdownContent content={m.content} />}
              {!writing && actions}
            </>
          )}
        </div>
      </div>
    );
  },
  (a, b) =>
    sameMessage(a.message, b.message) &&
    a.at === b.at &&
    a.writing === b.writing &&
    a.busy === b.busy &&
    a.controls === b.controls &&
    a.editing === b.editing,
);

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
  const { messages, activeToolCalls, pendingApprovals, isStreaming, isThinking, currentThinking, usageTotal, helpers, conversationId } =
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
  const requestFocus = useCallback((request: FocusRequest) => {
    const waits = request.control === 'prev' || request.control === 'next';
    focusRequest.current = { request, shown: waits ? chatStore.get().messages : null };
  }, []);

  // A long conversation is drawn from its end: the first message drawn, for the conversation it
  // was set for. Earlier ones are drawn as the reader scrolls up, keeping in place what they see.
  const drawn = useRef<{ conversation: string | null | undefined; from: number }>({ conversation: undefined, from: 0 });
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const keepFromBottom = useRef<number | null>(null);
  const earlierAsked = useRef(false);
  if (drawn.current.conversation !== conversationId) {
    drawn.current = { conversation: conversationId, from: Math.max(0, messages.length - FIRST_DRAWN) };
  }
  // A shorter version of the conversation (another branch) still shows at least its end.
  const from = Math.min(drawn.current.from, Math.max(0, messages.length - FIRST_DRAWN));
  drawn.current.from = from;
  const drawEarlier = useCallback(() => {
    const el = scroller.current;
    if (!el || drawn.current.from === 0) return;
    keepFromBottom.current = el.scrollHeight - el.scrollTop;
    drawn.current.from = Math.max(0, drawn.current.from - MORE_DRAWN);
    redraw(0);
  }, []);
  // Near the top of what is drawn, earlier messages are drawn in the next frame (once per frame,
  // however many scroll events come).
  const nearTop = useCallback(() => {
    const el = scroller.current;
    if (!el || drawn.current.from === 0 || earlierAsked.current) return;
    if (el.scrollTop > NEAR_TOP_VIEWS * el.clientHeight) return;
    earlierAsked.current = true;
    requestAnimationFrame(() => {
      earlierAsked.current = false;
      drawEarlier();
    });
  }, [drawEarlier]);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && keepFromBottom.current !== null) el.scrollTop = el.scrollHeight - keepFromBottom.current;
    keepFromBottom.current = null;
  });
  // Until the drawn messages fill the view and some, more are drawn (after the first paint).
  // Checked when the conversation or the part drawn changes, not with every streamed chunk.
  useLayoutEffect(() => {
    if (from === 0) return;
    const timer = setTimeout(nearTop, 0);
    return () => clearTimeout(timer);
  }, [from, conversationId, nearTop]);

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

  // The style sheet keeps what lies behind a shown conversation cheap to repaint.
  useLayoutEffect(() => {
    document.documentElement.toggleAttribute('data-conversation', true);
    return () => document.documentElement.toggleAttribute('data-conversation', false);
  }, []);

  // For the benchmarks: when the conversation or the answer's latest text reaches the screen.
  useLayoutEffect(() => {
    markPainted('painted', { messages: messages.length, length: messages[messages.length - 1]?.content.length ?? 0 });
  }, [messages]);

  // Scroll smoothly to the end when a message is added or streaming starts or stops; another
  // conversation opens at its end straight away.
  const scrolledIn = useRef<string | null | undefined>(undefined);
  useLayoutEffect(() => {
    const el = scroller.current;
    // (A new conversation that the backend has just named is the same one.)
    const opened = scrolledIn.current !== conversationId && scrolledIn.current !== null && messages.length > 1;
    scrolledIn.current = conversationId;
    if (el) el.scrollTo({ top: el.scrollHeight, behavior: opened || prefersReducedMotion() ? 'auto' : 'smooth' });
  }, [messages.length, isStreaming, pendingApprovals.length]);

  // While an answer grows, follow it as long as the reader has not scrolled away from the end.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && pinned.current) el.scrollTop = el.scrollHeight;
  });

  const onScroll = () => {
    const el = scroller.current;
    if (el) pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < PIN_DISTANCE;
    nearTop();
  };

  const last = messages.length - 1;
  return (
    <div class="conversation" ref={scroller} onScroll={onScroll}>
      {from > 0 && (
        <button class="earlier-messages" onClick={drawEarlier}>
          Show earlier messages ({from})
        </button>
      )}
      {messages.slice(from).map((m, n) => (
        <MessageRow
          key={m.id}
          message={m}
          at={from + n}
          writing={from + n === last && isStreaming && m.role === 'assistant'}
          busy={isStreaming}
          controls={controls}
          editing={editingId === m.id}
          setEditingId={setEditingId}
          requestFocus={requestFocus}
        />
      ))}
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
