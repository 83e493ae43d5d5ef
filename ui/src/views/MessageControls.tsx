import { ChevronDown, ChevronLeft, ChevronRight, Pencil, RefreshCw } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { modelFor } from '../lib/models';
import { PROVIDERS } from '../lib/settingsRules';
import { usageText } from '../lib/tree';
import { settingsStore } from '../stores';
import type { ChatMessage } from '../stores/chat';
import { useStore } from '../stores/store';
import { CopyButton } from './CopyButton';
import { LineIcon } from './icons';

/** What the conversation can do with its recorded messages; the chat controller provides it. */
export interface VersionControls {
  regenerate(answerId: string, choice?: { provider: string; model: string }): Promise<void>;
  editMessage(messageId: string, text: string, mode: 'save' | 'regenerate'): Promise<void>;
  switchBranch(siblingRecordId: string): Promise<void>;
}

/** Where the keyboard's focus goes once the conversation was drawn again. */
export type FocusRequest = { at: number; control: 'prev' | 'next' | 'edit' | 'regenerate' };

const failed = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** "‹ 2/3 ›": the versions of a message, the arrows showing the one before or after. */
function BranchArrows({
  message,
  at,
  busy,
  controls,
  onSwitched,
  onError,
}: {
  message: ChatMessage;
  at: number;
  busy: boolean;
  controls: VersionControls;
  onSwitched: (focus: FocusRequest) => void;
  onError: (text: string) => void;
}) {
  const branch = message.branch!;
  const go = (step: -1 | 1) => {
    const target = branch.ids[branch.index - 1 + step];
    if (!target) return;
    // Asked for first: the conversation is drawn again before the switch's promise settles.
    onSwitched({ at, control: step < 0 ? 'prev' : 'next' });
    controls.switchBranch(target).catch((e) => onError(failed(e)));
  };
  return (
    <span class="branch-arrows" role="group" aria-label={`Version ${branch.index} of ${branch.count}`}>
      <button
        type="button"
        class="msg-action branch-prev"
        aria-label="Previous version"
        title="Previous version"
        data-at={at}
        disabled={busy || branch.index <= 1}
        onClick={() => go(-1)}
      >
        <LineIcon icon={ChevronLeft} size={12} />
      </button>
      <span class="branch-count" aria-hidden="true">
        {branch.index}/{branch.count}
      </span>
      <button
        type="button"
        class="msg-action branch-next"
        aria-label="Next version"
        title="Next version"
        data-at={at}
        disabled={busy || branch.index >= branch.count}
        onClick={() => go(1)}
      >
        <LineIcon icon={ChevronRight} size={12} />
      </button>
    </span>
  );
}

/** The providers an answer can be written again by, each with the model chosen for it. */
function useRegenerateChoices(): { provider: string; model: string; label: string }[] {
  const { providerModels } = useStore(settingsStore);
  return PROVIDERS.map((p) => {
    const model = modelFor(p.id, providerModels);
    return { provider: p.id, model, label: model === 'auto' ? p.label : `${p.label} · ${model}` };
  });
}

/** "Regenerate with…": a small menu of providers and their models, driven by the arrows too. */
function RegenerateMenu({ at, busy, choose }: { at: number; busy: boolean; choose: (c: { provider: string; model: string }) => void }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const choices = useRegenerateChoices();
  const items = () => [...(menu.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? [])];

  useEffect(() => {
    if (open) items()[0]?.focus();
  }, [open]);

  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    const list = items();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      list[(at + step + list.length) % list.length]?.focus();
    } else if (e.key === 'Home' || e.key === 'End') {
      e.preventDefault();
      list[e.key === 'Home' ? 0 : list.length - 1]?.focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      close();
    } else if (e.key === 'Tab') {
      setOpen(false);
    }
  };

  return (
    <span class="regen-menu-wrap">
      <button
        ref={button}
        type="button"
        class="msg-action regen-more"
        aria-label="Regenerate with another model"
        title="Regenerate with another model"
        aria-haspopup="menu"
        aria-expanded={open}
        data-at={at}
        disabled={busy}
        onClick={() => setOpen(!open)}
      >
        <LineIcon icon={ChevronDown} size={12} />
      </button>
      {open && (
        <div
          ref={menu}
          class="regen-menu"
          role="menu"
          aria-label="Regenerate with"
          onKeyDown={onKeyDown}
          onFocusOut={(e) => {
            // The focus moving elsewhere (a click on another control) closes the menu.
            const next = e.relatedTarget as Node | null;
            if (next && !(e.currentTarget as HTMLElement).contains(next) && next !== button.current) setOpen(false);
          }}
        >
          {choices.map((c) => (
            <button
              key={c.provider}
              type="button"
              role="menuitem"
              tabIndex={-1}
              class="regen-item"
              data-provider={c.provider}
              onClick={() => {
                setOpen(false);
                choose({ provider: c.provider, model: c.model });
              }}
            >
              {c.label}
            </button>
          ))}
        </div>
      )}
    </span>
  );
}

/** The editor that takes a user message's place: "Save and regenerate", "Save" or "Cancel". */
function MessageEditor({
  message,
  save,
  cancel,
}: {
  message: ChatMessage;
  save: (text: string, mode: 'save' | 'regenerate') => Promise<void>;
  cancel: () => void;
}) {
  const [text, setText] = useState(message.content);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);

  const empty = text.trim() === '' && !(message.attachments?.length);
  const submit = (mode: 'save' | 'regenerate') => {
    if (empty || saving) return;
    setSaving(true);
    setError(null);
    save(text, mode).catch((e) => {
      setSaving(false);
      setError(failed(e));
    });
  };
  return (
    <div class="msg-editor">
      <textarea
        ref={area}
        class="text-field area msg-editor-text"
        aria-label="Edit your message"
        value={text}
        rows={3}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            cancel();
          } else if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            submit('regenerate');
          }
        }}
      />
      {error && (
        <div class="form-error" role="alert">
          {error}
        </div>
      )}
      <div class="msg-editor-buttons">
        <button type="button" class="small-btn accent" disabled={empty || saving} onClick={() => submit('regenerate')}>
          Save and regenerate
        </button>
        <button type="button" class="small-btn" disabled={empty || saving} onClick={() => submit('save')}>
          Save
        </button>
        <button type="button" class="small-btn" onClick={cancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

/** Who wrote an answer and what it cost: "openai · gpt-4o · 1,021 in · 3 out". */
export function AnswerMeta({ message }: { message: ChatMessage }) {
  const parts = [message.provider, message.model && message.model !== 'auto' ? message.model : ''].filter((p): p is string => !!p);
  if (message.usage) parts.push(usageText(message.usage));
  if (parts.length === 0) return null;
  return <span class="msg-meta">{parts.join(' · ')}</span>;
}

/**
 * The controls under a message: copy always; for a recorded message also edit (the user's) or
 * regenerate (an answer's), and the arrows between its versions. While an answer streams the
 * controls that would start or change a run are disabled.
 */
export function MessageActions({
  message,
  at,
  busy,
  controls,
  editing,
  setEditing,
  requestFocus,
}: {
  message: ChatMessage;
  at: number;
  busy: boolean;
  controls?: VersionControls;
  editing: boolean;
  setEditing: (editing: boolean) => void;
  requestFocus: (focus: FocusRequest) => void;
}) {
  const [error, setError] = useState<string | null>(null);
  if (message.content === '' && !message.attachments?.length) return null;
  const recorded = controls !== undefined && message.recordId !== undefined;
  const who = message.role === 'user' ? 'your message' : message.role === 'error' ? 'the failed answer' : 'answer';
  // A failed run is answered again like an answer; its row offers only that.
  const answers = message.role === 'assistant' || message.role === 'error';
  if (message.role === 'error' && !recorded) return null;

  if (editing && controls && message.role === 'user')
    return (
      <MessageEditor
        message={message}
        cancel={() => {
          setEditing(false);
          requestFocus({ at, control: 'edit' });
        }}
        save={(text, mode) => {
          // Once the conversation was read back, the arrows of the new version have the keys.
          requestFocus({ at, control: 'prev' });
          return controls.editMessage(message.id, text, mode).then(() => setEditing(false));
        }}
      />
    );

  const regenerate = (choice?: { provider: string; model: string }) => {
    setError(null);
    requestFocus({ at, control: 'prev' });
    controls!.regenerate(message.id, choice).catch((e) => setError(failed(e)));
  };
  return (
    <>
      <div class="msg-actions" role="group" aria-label={`Actions for ${who}`}>
        {message.role !== 'error' && (
          <CopyButton text={() => message.content} label={message.role === 'user' ? 'Copy message' : 'Copy answer'} />
        )}
        {recorded && message.role === 'user' && (
          <button
            type="button"
            class="msg-action msg-edit"
            aria-label="Edit message"
            title="Edit message"
            data-at={at}
            disabled={busy}
            onClick={() => setEditing(true)}
          >
            <LineIcon icon={Pencil} size={12} />
          </button>
        )}
        {recorded && answers && (
          <>
            <button
              type="button"
              class="msg-action msg-regenerate"
              aria-label={message.role === 'error' ? 'Try again' : 'Regenerate answer'}
              title={message.role === 'error' ? 'Try again' : 'Regenerate answer'}
              data-at={at}
              disabled={busy}
              onClick={() => regenerate()}
            >
              <LineIcon icon={RefreshCw} size={12} />
            </button>
            <RegenerateMenu at={at} busy={busy} choose={regenerate} />
          </>
        )}
        {recorded && message.branch && (
          <BranchArrows message={message} at={at} busy={busy} controls={controls!} onSwitched={requestFocus} onError={setError} />
        )}
        {message.role === 'assistant' && <AnswerMeta message={message} />}
      </div>
      {error && (
        <div class="form-error msg-action-error" role="alert">
          {error}
        </div>
      )}
    </>
  );
}
