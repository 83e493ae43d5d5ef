import { Download, MessageSquarePlus, Search, Trash2 } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { newConversation, openConversation } from '../chat/history';
import { errorText } from '../lib/errors';
import {
  RECENT_COUNT,
  SEARCH_MAX_CHARS,
  conversationMeta,
  conversationTitle,
  historyNotice,
  parseConversations,
  parseHistoryStatus,
  type ConversationSummary,
  type HistoryStatus,
} from '../lib/history';
import { useBackendEvent } from '../lib/useBackendEvent';
import { chatStore } from '../stores';
import { useStore } from '../stores/store';
import { LineIcon } from './icons';

const LIST_LIMIT = 100;

/**
 * Loads the recorded conversations (newest first), matching `query` when it is not empty; a
 * refused search (too long, say) gives the backend's reason instead.
 */
export function useConversations(query: string, limit: number): [ConversationSummary[] | null, () => void, string | null] {
  const [list, setList] = useState<ConversationSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    const args = query.trim() === '' ? { limit } : { query: query.trim(), limit };
    bridge()
      .invoke('history:list', args)
      .then(
        (r) => {
          if (!live) return;
          setList(parseConversations(r));
          setError(null);
        },
        (e) => {
          if (!live) return;
          setList([]);
          setError(errorText(e, 'The history could not be read'));
        },
      );
    return () => {
      live = false;
    };
  }, [query, limit, round]);
  return [list, () => setRound((n) => n + 1), error];
}

/** Whether the history is recording: asked once when shown, then kept up by "history:status". */
export function useHistoryStatus(): HistoryStatus | null {
  const [status, setStatus] = useState<HistoryStatus | null>(null);
  useEffect(() => {
    let live = true;
    bridge()
      .invoke('history:status')
      .then(
        (r) => live && setStatus((s) => s ?? parseHistoryStatus(r)),
        () => {},
      );
    return () => {
      live = false;
    };
  }, []);
  useBackendEvent('history:status', (payload) => {
    const next = parseHistoryStatus(payload);
    if (next) setStatus(next);
  });
  return status;
}

/** The line that says the history is not recording, and why; nothing while all is well. */
export function HistoryNotice() {
  const notice = historyNotice(useHistoryStatus());
  return notice === null ? null : (
    <p class="form-error history-notice" role="status">
      {notice}
    </p>
  );
}

export function HistoryView() {
  const [query, setQuery] = useState('');
  const [list, reload, listError] = useConversations(query, LIST_LIMIT);
  const { conversationId } = useStore(chatStore);
  // `path` is the written file's, shown apart from the words before it.
  const [note, setNote] = useState<{ id: string; text: string; path?: string; error?: boolean } | null>(null);

  const exportOne = (id: string) =>
    bridge()
      .invoke('history:export', { id, format: 'markdown' })
      .then(
        (r) => setNote({ id, text: 'Saved to ', path: String((r as { path?: unknown } | null)?.path ?? '') }),
        (e) => setNote({ id, text: errorText(e, 'The conversation could not be exported'), error: true }),
      );
  const remove = (id: string) =>
    bridge()
      .invoke('history:delete', { id })
      .then(() => {
        if (chatStore.get().conversationId === id) newConversation();
        reload();
      })
      .catch((e) => setNote({ id, text: errorText(e, 'The conversation could not be deleted'), error: true }));
  const open = (id: string) => openConversation(id).catch((e) => setNote({ id, text: errorText(e, 'The conversation could not be opened'), error: true }));

  return (
    <section class="tab-panel history-panel">
      <div class="history-head">
        <div class="field-row history-search">
          <LineIcon icon={Search} size={13} class="history-search-icon" />
          <input
            class="text-field"
            type="search"
            value={query}
            placeholder="Search conversations…"
            aria-label="Search conversations"
            maxLength={SEARCH_MAX_CHARS}
            onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          />
        </div>
        <button class="small-btn accent" onClick={newConversation}>
          <LineIcon icon={MessageSquarePlus} size={12} /> New conversation
        </button>
      </div>
      <HistoryNotice />
      {list === null ? (
        <p class="settings-note">Loading…</p>
      ) : listError !== null ? (
        <p class="form-error history-empty" role="alert">
          {listError}
        </p>
      ) : list.length === 0 ? (
        <p class="history-empty">{query.trim() === '' ? 'No conversations yet.' : 'No conversation matches.'}</p>
      ) : (
        <ul class="history-list">
          {list.map((c) => (
            <li class={c.id === conversationId ? 'history-item current' : 'history-item'} key={c.id} data-id={c.id}>
              <button class="history-open" onClick={() => void open(c.id)}>
                <bdi class="history-title">{conversationTitle(c)}</bdi>
                <span class="history-meta">{conversationMeta(c)}</span>
              </button>
              <button class="icon-btn" title="Export as Markdown" aria-label="Export as Markdown" onClick={() => void exportOne(c.id)}>
                <LineIcon icon={Download} size={12} />
              </button>
              <button class="icon-btn danger" title="Delete" aria-label="Delete" onClick={() => void remove(c.id)}>
                <LineIcon icon={Trash2} size={12} />
              </button>
              {note?.id === c.id && (
                <div class={note.error ? 'form-error history-note' : 'settings-note history-note'} role="status">
                  {note.text}
                  {note.path !== undefined && <bdi>{note.path}</bdi>}
                </div>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

/** The greeting panel's last few conversations, each opening where it left off. */
export function RecentConversations() {
  const [list] = useConversations('', RECENT_COUNT);
  if (!list || list.length === 0) return null;
  return (
    <div class="recent">
      <div class="tool-list-label">Recent</div>
      {list.map((c) => (
        <button class="recent-item" key={c.id} data-id={c.id} onClick={() => void openConversation(c.id).catch(() => {})}>
          <bdi class="history-title">{conversationTitle(c)}</bdi>
          <span class="history-meta">{conversationMeta(c)}</span>
        </button>
      ))}
    </div>
  );
}
