import type { AttachmentRecord, Weighed } from '../lib/attachments';
import { randomId } from '../lib/ids';
import { createStore } from './store';

/**
 * One chip above the input. It is "pending" while its bytes travel to the backend (or the
 * desktop takes the screenshot), "ready" once the backend stored it, and "error" with the reason
 * when that failed; a failed chip carries nothing and is never sent.
 */
export interface DraftAttachment {
  key: string;
  name: string;
  /** Bytes; 0 while unknown (a path or a screenshot before the backend answered). */
  size: number;
  mimeType: string;
  status: 'pending' | 'ready' | 'error';
  record?: AttachmentRecord;
  error?: string;
  /** The tool server's resource the chip holds, so a change the server announces reads it again. */
  source?: { server: string; uri: string };
  /** "running" while the resource is read again after a change, "done" once the chip holds the new content. */
  refresh?: 'running' | 'done';
}

/**
 * What the user is composing: the input row's text and its attachments. It lives outside the
 * input row so the mini bar can count the attachments and a run the model refused can put its
 * message back.
 */
export interface DraftState {
  text: string;
  attachments: DraftAttachment[];
  /** A sentence about attaching (a refused file chooser, "wait until…"), until dismissed. */
  notice: string | null;
}

/** What a chip weighs against the message's limits; a failed one weighs nothing. */
export function weighed(a: DraftAttachment): Weighed {
  if (a.record) return { size: a.record.size, image: a.record.kind === 'image' };
  return { size: a.size, image: a.mimeType.startsWith('image/') };
}

function readyChip(record: AttachmentRecord): DraftAttachment {
  return { key: randomId(), name: record.name, size: record.size, mimeType: record.mimeType, status: 'ready', record };
}

export function createDraftStore() {
  const store = createStore<DraftState>({ text: '', attachments: [], notice: null });
  const state = store.get;
  const change = (key: string, changes: Partial<DraftAttachment>) => {
    // A chip removed while its upload ran stays removed.
    if (!state().attachments.some((a) => a.key === key)) return;
    store.merge({ attachments: state().attachments.map((a) => (a.key === key ? { ...a, ...changes } : a)) });
  };
  return {
    get: store.get,
    subscribe: store.subscribe,
    setText: (text: string) => store.merge({ text }),
    setNotice: (notice: string | null) => store.merge({ notice }),
    /** Adds a chip and answers its key. */
    add(chip: Omit<DraftAttachment, 'key'>): string {
      const key = randomId();
      store.merge({ attachments: [...state().attachments, { ...chip, key }] });
      return key;
    },
    addReady(record: AttachmentRecord): string {
      const chip = readyChip(record);
      store.merge({ attachments: [...state().attachments, chip] });
      return chip.key;
    },
    resolve(key: string, record: AttachmentRecord) {
      const refresh = state().attachments.find((a) => a.key === key)?.refresh === 'running' ? 'done' : undefined;
      change(key, { status: 'ready', record, name: record.name, size: record.size, mimeType: record.mimeType, error: undefined, refresh });
    },
    /** The chip's resource is read again; the message waits for it, as for any chip on its way. */
    refreshing(key: string) {
      change(key, { status: 'pending', error: undefined, refresh: 'running' });
    },
    fail(key: string, error: string) {
      change(key, { status: 'error', error, record: undefined, refresh: undefined });
    },
    remove(key: string) {
      store.merge({ attachments: state().attachments.filter((a) => a.key !== key) });
    },
    /** Empties the draft once its message is on its way. */
    clear() {
      store.merge({ text: '', attachments: [], notice: null });
    },
    /**
     * Puts a message that could not be answered back into the draft, before anything typed since,
     * so nothing of it is lost. Attachments already in the draft are not doubled.
     */
    restore(text: string, records: readonly AttachmentRecord[]) {
      const current = state();
      const held = new Set(current.attachments.map((a) => a.record?.id).filter((id) => id !== undefined));
      const back = records.filter((r) => !held.has(r.id)).map(readyChip);
      const typed = current.text.trim() === '' ? '' : current.text;
      store.merge({
        text: text === '' ? current.text : typed === '' ? text : `${text}\n${typed}`,
        attachments: [...back, ...current.attachments],
      });
    },
  };
}
export type DraftStore = ReturnType<typeof createDraftStore>;
