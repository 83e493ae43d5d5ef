import {
  limitProblem,
  parseAttachmentRecord,
  pastedName,
  transferAction,
  type AttachmentRecord,
  type FileLike,
  type TransferLike,
} from '../lib/attachments';
import { errorText } from '../lib/errors';
import { bytesToBase64 } from '../voice/wav';
import { weighed, type DraftAttachment, type DraftStore } from '../stores/draft';

export interface AttacherDeps {
  invoke: (channel: string, args?: unknown) => Promise<unknown>;
  draft: DraftStore;
  /** "gtk" in the desktop window, "web" in a browser tab. */
  shell: () => string;
}

/** The chips that count against the limits: every one that has not failed. */
function held(draft: DraftStore, except?: string): DraftAttachment[] {
  return draft.get().attachments.filter((a) => a.status !== 'error' && a.key !== except);
}

/**
 * The ways a file reaches the draft: files the page holds (dropped, pasted, picked in a browser)
 * are checked against the limits and uploaded; paths and the desktop's own file chooser and
 * screenshot are stored by the backend, and checked once it says what they are.
 */
export function createAttacher({ invoke, draft, shell }: AttacherDeps) {
  // The backend has stored it: keep it unless it takes the message past a limit, which only
  // shows now for what the page could not weigh before (a path, a screenshot).
  function settle(key: string, raw: unknown) {
    const record = parseAttachmentRecord(raw);
    if (!record) {
      draft.fail(key, 'The backend did not say what it stored.');
      return;
    }
    const problem = limitProblem(held(draft, key).map(weighed), {
      name: record.name,
      size: record.size,
      image: record.kind === 'image',
    });
    if (problem) draft.fail(key, problem);
    else draft.resolve(key, record);
  }

  async function uploadFile(file: FileLike, name: string): Promise<void> {
    const mimeType = file.type;
    const problem = limitProblem(held(draft).map(weighed), { name, size: file.size, image: mimeType.startsWith('image/') });
    if (problem) {
      draft.add({ name, size: file.size, mimeType, status: 'error', error: problem });
      return;
    }
    const key = draft.add({ name, size: file.size, mimeType, status: 'pending' });
    let dataBase64: string;
    try {
      dataBase64 = bytesToBase64(new Uint8Array(await file.arrayBuffer()));
    } catch (e) {
      draft.fail(key, `${name} could not be read: ${errorText(e, 'the file is not readable')}`);
      return;
    }
    // A chip removed while the file was read is not uploaded.
    if (!draft.get().attachments.some((a) => a.key === key)) return;
    try {
      settle(key, await invoke('attachment:add', { name, ...(mimeType ? { mimeType } : {}), dataBase64 }));
    } catch (e) {
      draft.fail(key, errorText(e, `${name} could not be attached.`));
    }
  }

  async function attachPath(path: string): Promise<void> {
    const name = path.slice(path.lastIndexOf('/') + 1) || path;
    const key = draft.add({ name, size: 0, mimeType: '', status: 'pending' });
    try {
      settle(key, await invoke('attachment:add_path', { path }));
    } catch (e) {
      draft.fail(key, errorText(e, `${name} could not be attached.`));
    }
  }

  // The chooser's answer: a record for each file attached, {name, error} for one that could not
  // be, so a refused file shows why beside the others.
  function addChosen(raw: unknown) {
    if (!Array.isArray(raw)) return;
    for (const entry of raw) {
      const record = parseAttachmentRecord(entry);
      if (record) {
        settle(draft.add({ name: record.name, size: record.size, mimeType: record.mimeType, status: 'pending' }), record);
        continue;
      }
      const refused = entry && typeof entry === 'object' ? (entry as Record<string, unknown>) : {};
      const name = typeof refused.name === 'string' && refused.name !== '' ? refused.name : 'A chosen file';
      draft.add({ name, size: 0, mimeType: '', status: 'error', error: errorText(refused.error, `${name} could not be attached.`) });
    }
  }

  /** Files the page holds; pasted pictures without a name of their own get one. */
  function attachFiles(files: readonly FileLike[], source: 'paste' | 'drop' | 'pick' = 'pick'): Promise<void> {
    const named = files.map((f) => ({ file: f, name: source === 'paste' ? pastedName(f.name, f.type) : f.name || 'Unnamed file' }));
    return Promise.all(named.map(({ file, name }) => uploadFile(file, name))).then(() => {});
  }

  function attachPaths(paths: readonly string[]): Promise<void> {
    return Promise.all(paths.map(attachPath)).then(() => {});
  }

  /** Bytes the page already holds as base64 (a file a tool server's prompt carries). */
  async function attachData(name: string, mimeType: string, dataBase64: string): Promise<void> {
    // Four characters of base64 carry three bytes, less the padding.
    const size = Math.floor((dataBase64.length * 3) / 4) - (dataBase64.endsWith('==') ? 2 : dataBase64.endsWith('=') ? 1 : 0);
    const problem = limitProblem(held(draft).map(weighed), { name, size, image: mimeType.startsWith('image/') });
    if (problem) {
      draft.add({ name, size, mimeType, status: 'error', error: problem });
      return;
    }
    const key = draft.add({ name, size, mimeType, status: 'pending' });
    try {
      settle(key, await invoke('attachment:add', { name, ...(mimeType ? { mimeType } : {}), dataBase64 }));
    } catch (e) {
      draft.fail(key, errorText(e, `${name} could not be attached.`));
    }
  }

  // The newest read of each resource chip: a change announced while a read runs starts another,
  // and only the newest settles the chip, so an older answer cannot overwrite newer content.
  const reads = new Map<string, number>();
  let lastRead = 0;

  async function readResource(key: string, server: string, uri: string, name: string, again: boolean): Promise<void> {
    const read = ++lastRead;
    reads.set(key, read);
    let raw: unknown;
    let failure: unknown = null;
    try {
      raw = await invoke('mcp:attachResource', { server, uri });
    } catch (e) {
      failure = e ?? 'the server did not answer';
    }
    if (reads.get(key) !== read) return;
    reads.delete(key);
    if (failure === null) settle(key, raw);
    else if (again) draft.fail(key, `${name} changed on ${server} and could not be read again: ${errorText(failure, 'the server did not answer')}`);
    else draft.fail(key, errorText(failure, `${name} could not be attached.`));
  }

  /**
   * A tool server's resource: the backend reads it from the server and stores it, so its size
   * is checked against the limits once it answers, as for a path.
   */
  function attachResource(server: string, uri: string, name: string, mimeType = ''): Promise<void> {
    const key = draft.add({ name, size: 0, mimeType, status: 'pending', source: { server, uri } });
    return readResource(key, server, uri, name, false);
  }

  /**
   * A server said one of its resources changed: every chip of it still in the draft reads it
   * again, so the message carries what it holds now. Messages already sent keep what they carried;
   * a chip that failed stays as it is.
   */
  function refreshResource(server: string, uri: string): Promise<void> {
    const chips = draft.get().attachments.filter((a) => a.source?.server === server && a.source.uri === uri && a.status !== 'error');
    return Promise.all(
      chips.map((chip) => {
        draft.refreshing(chip.key);
        return readResource(chip.key, server, uri, chip.name, true);
      }),
    ).then(() => {});
  }

  return {
    attachFiles,
    attachPaths,
    attachData,
    attachResource,
    refreshResource,

    /**
     * A paste or a drop: answers true when it carried files (the caller then keeps the browser
     * from pasting or opening them itself), false when it is ordinary text.
     */
    attachTransfer(transfer: TransferLike, source: 'paste' | 'drop'): { handled: boolean; done: Promise<void> } {
      const action = transferAction(transfer, shell(), source);
      if (action.kind === 'paths') return { handled: true, done: attachPaths(action.paths) };
      if (action.kind === 'files') return { handled: true, done: attachFiles(action.files, source) };
      return { handled: false, done: Promise.resolve() };
    },

    /** The desktop's own file chooser; nothing happens when the user cancels it. */
    async choose(): Promise<void> {
      try {
        addChosen(await invoke('attachment:choose', {}));
      } catch (e) {
        draft.setNotice(errorText(e, 'The file chooser could not be opened.'));
      }
    },

    /** A fresh screenshot; the desktop may ask the user first, so the chip waits meanwhile. */
    async attachScreen(): Promise<void> {
      const key = draft.add({ name: 'Screenshot', size: 0, mimeType: 'image/png', status: 'pending' });
      try {
        settle(key, await invoke('attachment:screen', {}));
      } catch (e) {
        draft.fail(key, errorText(e, 'The screen could not be captured.'));
      }
    },
  };
}
export type Attacher = ReturnType<typeof createAttacher>;

/**
 * Thumbnails of attachments reopened from the history, asked for once each; null when the
 * backend has none (the file is gone, or it is not a picture).
 */
export function createPreviewCache(invoke: (channel: string, args?: unknown) => Promise<unknown>) {
  const asked = new Map<string, Promise<string | null>>();
  return (id: string): Promise<string | null> => {
    let preview = asked.get(id);
    if (!preview) {
      preview = invoke('attachment:get', { id }).then(
        (raw) => parseAttachmentRecord(raw)?.previewBase64 ?? null,
        () => null,
      );
      asked.set(id, preview);
    }
    return preview;
  };
}

export type { AttachmentRecord };
