import { useLayoutEffect, useRef } from 'preact/hooks';
import { Settings, TriangleAlert } from 'lucide-preact';
import { mentionsSettings, providerHelp } from '../lib/settingsRules';
import { chatStore, uiStore } from '../stores';
import type { ChatMessage } from '../stores/chat';
import { useStore } from '../stores/store';
import { AssistantAvatar, UserAvatar } from './Avatar';
import { LineIcon } from './icons';
import { MarkdownContent } from './MarkdownContent';
import { ToolCallCard } from './ToolCallCard';
import { ApprovalCard } from './ApprovalCard';
import { MessageAttachments } from './Attachments';
import { CopyButton } from './CopyButton';
import type { ApprovalDecision } from '../lib/approvals';

const PIN_DISTANCE = 48;

/** Whether the user asked their system for less motion: then the view jumps instead of gliding. */
const prefersReducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

/** Why a run failed, in the words the agent wrote for the user, with a way to the settings. */
function ErrorRow({ message }: { message: ChatMessage }) {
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
      </div>
    </div>
  );
}

/** The row of controls under a message; an answer still being written gets it once it ends. */
function MessageActions({ message }: { message: ChatMessage }) {
  if (message.content === '') return null;
  const who = message.role === 'user' ? 'your message' : 'answer';
  return (
    <div class="msg-actions" role="group" aria-label={`Actions for ${who}`}>
      <CopyButton text={() => message.content} label={message.role === 'user' ? 'Copy message' : 'Copy answer'} />
    </div>
  );
}

export function ConversationView({ answerApproval }: { answerApproval: (id: string, decision: ApprovalDecision) => void }) {
  const { messages, activeToolCalls, pendingApprovals, isStreaming, isThinking, currentThinking } = useStore(chatStore);
  const scroller = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);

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
  return (
    <div class="conversation" ref={scroller} onScroll={onScroll}>
      {messages.map((m, i) =>
        m.role === 'error' ? (
          <ErrorRow key={m.id} message={m} />
        ) : (
          <div class={`msg-row ${m.role}`} key={m.id} data-role={m.role}>
            {m.role === 'user' ? <UserAvatar /> : <AssistantAvatar />}
            <div class="msg-body">
              {m.role === 'user' ? (
                <>
                  <div class="msg-label">You</div>
                  {m.attachments && m.attachments.length > 0 && <MessageAttachments records={m.attachments} />}
                  {m.content !== '' && <div class="msg-text">{m.content}</div>}
                  <MessageActions message={m} />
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
                  {m.content === '' ? <div class="msg-thinking">Thinking…</div> : <MarkdownContent content={m.content} />}
                  {!(i === last && isStreaming) && <MessageActions message={m} />}
                </>
              )}
            </div>
          </div>
        ),
      )}
      {activeToolCalls.length > 0 && (
        <div class="tool-list">
          <div class="tool-list-label">Actions</div>
          {activeToolCalls.map((c) => (
            <ToolCallCard key={c.id} call={c} />
          ))}
        </div>
      )}
      {pendingApprovals.map((a, i) => (
        <ApprovalCard key={a.id} request={a} answer={answerApproval} focus={i === 0} />
      ))}
      {isThinking && currentThinking !== '' && (
        <div class="reasoning">
          <div class="reasoning-label">Reasoning</div>
          <div class="reasoning-text">{currentThinking}</div>
        </div>
      )}
    </div>
  );
}
