import { parseAttachmentRecords, type AttachmentRecord } from './attachments';

/** A recorded conversation as history_list gives it; times are milliseconds since the epoch. */
export interface ConversationSummary {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  messageCount: number;
}

export interface RecordedMessage {
  role: 'user' | 'assistant' | 'tool' | 'error';
  content: string;
  createdAt: number;
  toolName?: string;
  /** The files of a user message, without their thumbnails (attachment:get has those). */
  attachments?: AttachmentRecord[];
}

export const RECENT_COUNT = 5;

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

function summary(raw: unknown): ConversationSummary | null {
  if (!raw || typeof raw !== 'object') return null;
  const c = raw as Record<string, unknown>;
  if (typeof c.id !== 'string' || c.id === '') return null;
  return { id: c.id, title: str(c.title), createdAt: num(c.createdAt), updatedAt: num(c.updatedAt), messageCount: num(c.messageCount) };
}

export function parseConversations(result: unknown): ConversationSummary[] {
  const list = result && typeof result === 'object' ? (result as { conversations?: unknown }).conversations : undefined;
  return Array.isArray(list) ? list.map(summary).filter((c): c is ConversationSummary => c !== null) : [];
}

/** The messages of history_get; rows of unknown roles are left out. */
export function parseMessages(result: unknown): RecordedMessage[] {
  const list = result && typeof result === 'object' ? (result as { messages?: unknown }).messages : undefined;
  if (!Array.isArray(list)) return [];
  return list.flatMap((m) => {
    if (!m || typeof m !== 'object') return [];
    const r = m as Record<string, unknown>;
    if (r.role !== 'user' && r.role !== 'assistant' && r.role !== 'tool' && r.role !== 'error') return [];
    const message: RecordedMessage = { role: r.role, content: str(r.content), createdAt: num(r.createdAt), toolName: typeof r.toolName === 'string' ? r.toolName : undefined };
    const attachments = parseAttachmentRecords(r.attachments);
    if (attachments.length > 0) message.attachments = attachments;
    return [message];
  });
}

/** An untitled conversation still needs a name in the list. */
export function conversationTitle(c: Pick<ConversationSummary, 'title'>): string {
  const t = c.title.trim().replace(/\s+/g, ' ');
  return t === '' ? 'Untitled conversation' : t;
}

/** "14:05" today, "Yesterday 14:05", "Mar 3" this year, "Mar 3, 2025" before. */
export function historyTime(at: number, now: Date = new Date()): string {
  const d = new Date(at);
  const time = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  const day = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((day(now) - day(d)) / 86_400_000);
  if (days === 0) return time;
  if (days === 1) return `Yesterday ${time}`;
  const month = d.toLocaleString('en-US', { month: 'short' });
  return d.getFullYear() === now.getFullYear() ? `${month} ${d.getDate()}` : `${month} ${d.getDate()}, ${d.getFullYear()}`;
}

/** The grey line under a title: when it was last used and how long it is. */
export function conversationMeta(c: ConversationSummary, now: Date = new Date()): string {
  const count = c.messageCount === 1 ? '1 message' : `${c.messageCount} messages`;
  return `${historyTime(c.updatedAt || c.createdAt, now)} · ${count}`;
}

/** The longest search the backend takes (history_list refuses longer ones). */
export const SEARCH_MAX_CHARS = 512;

/**
 * history_status and "history:status": "unavailable" when the history could not be opened (nothing
 * is recorded until the app starts again), "notRecording" when writing to it fails.
 */
export interface HistoryStatus {
  state: 'ok' | 'unavailable' | 'notRecording';
  reason: string;
}

export function parseHistoryStatus(raw: unknown): HistoryStatus | null {
  if (!raw || typeof raw !== 'object') return null;
  const s = raw as Record<string, unknown>;
  if (s.state !== 'ok' && s.state !== 'unavailable' && s.state !== 'notRecording') return null;
  return { state: s.state, reason: str(s.reason) };
}

/** The sentence the history view and Settings show while the history is not recording, or null. */
export function historyNotice(status: HistoryStatus | null): string | null {
  if (!status || status.state === 'ok') return null;
  const why = status.reason.trim() === '' ? '' : ` (${status.reason.trim()})`;
  return status.state === 'unavailable'
    ? `History is unavailable${why}. Conversations are not saved until Zarn Vezu is started again.`
    : `New messages are not being saved to the history${why}.`;
}
