// Rules for files attached to a message: what the backend answers about one, the limits the
// page checks before anything is uploaded, sizes in words, and what a paste or a drop carries.

import { parseUrl } from './addresses';

export type AttachmentKind = 'image' | 'text' | 'pdf' | 'other';

/** What the backend knows of a stored attachment (attachment:add, history:get, …). */
export interface AttachmentRecord {
  id: string;
  name: string;
  mimeType: string;
  size: number;
  kind: AttachmentKind;
  width?: number;
  height?: number;
  pages?: number;
  /** A small PNG (images only), without the data: prefix. */
  previewBase64?: string;
}

// The backend refuses the same, counting in binary megabytes; the page says so before it sends
// a single byte, since a 30 MB upload that is refused at its end wastes the user's time.
export const MB = 1024 * 1024;
export const MAX_FILE_BYTES = 20 * MB;
export const MAX_MESSAGE_BYTES = 50 * MB;
export const MAX_IMAGES = 8;

const KINDS: readonly AttachmentKind[] = ['image', 'text', 'pdf'];

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : undefined);

/** One attachment record as the backend sent it, or null when it names no attachment. */
export function parseAttachmentRecord(raw: unknown): AttachmentRecord | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== 'string' || r.id === '') return null;
  const kind = KINDS.includes(r.kind as AttachmentKind) ? (r.kind as AttachmentKind) : 'other';
  const record: AttachmentRecord = {
    id: r.id,
    name: typeof r.name === 'string' && r.name !== '' ? r.name : 'attachment',
    mimeType: typeof r.mimeType === 'string' ? r.mimeType : '',
    size: num(r.size) ?? 0,
    kind,
  };
  for (const key of ['width', 'height', 'pages'] as const) {
    const value = num(r[key]);
    if (value !== undefined) record[key] = value;
  }
  if (typeof r.previewBase64 === 'string' && r.previewBase64 !== '') record.previewBase64 = r.previewBase64;
  return record;
}

/** A list of records (attachment:choose, a history message); entries that name none are left out. */
export function parseAttachmentRecords(raw: unknown): AttachmentRecord[] {
  if (!Array.isArray(raw)) return [];
  return raw.map(parseAttachmentRecord).filter((r): r is AttachmentRecord => r !== null);
}

/** "512 B", "1.2 KB", "12 MB": one decimal below ten, whole numbers above. */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  // Promote before rounding would print "1024 KB".
  while (unit < units.length - 1 && value >= 1023.5) {
    value /= 1024;
    unit++;
  }
  const shown = value < 9.95 ? value.toFixed(1) : String(Math.round(value));
  return `${shown} ${units[unit]}`;
}

/** What counts against the limits of one message. */
export interface Weighed {
  size: number;
  image: boolean;
}

/**
 * Why one more file cannot join a message that already holds `held`, or null when it can. The
 * backend checks the same limits again; this is the check before any upload.
 */
export function limitProblem(held: readonly Weighed[], next: Weighed & { name: string }): string | null {
  if (next.size > MAX_FILE_BYTES) return `${next.name} is larger than ${MAX_FILE_BYTES / MB} MB`;
  const total = held.reduce((sum, h) => sum + h.size, 0);
  if (total + next.size > MAX_MESSAGE_BYTES) {
    return `${next.name} would take this message past ${MAX_MESSAGE_BYTES / MB} MB of attachments`;
  }
  if (next.image && held.filter((h) => h.image).length >= MAX_IMAGES) {
    return `${next.name} is one image too many: a message takes at most ${MAX_IMAGES} images`;
  }
  return null;
}

const IMAGE_EXTENSIONS: Record<string, string> = {
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/gif': 'gif',
  'image/webp': 'webp',
  'image/bmp': 'bmp',
  'image/tiff': 'tiff',
};

/**
 * The name a pasted image is shown and stored under. A picture copied from a screenshot tool or
 * a web page arrives without a name of its own (browsers call it "image.png"); a file copied in a
 * file manager keeps its name.
 */
export function pastedName(name: string, mimeType: string): string {
  const generic = name === '' || /^image\.[a-z0-9]+$/i.test(name);
  if (!generic || !mimeType.startsWith('image/')) return name === '' ? 'Pasted file' : name;
  return `Pasted image.${IMAGE_EXTENSIONS[mimeType] ?? (mimeType.slice('image/'.length) || 'png')}`;
}

/**
 * The path a `file:` address names on this computer (no host, or "localhost"), decoded; null for
 * any other address, one that does not parse, or one whose path holds a NUL or a bad escape.
 */
export function localFilePath(url: URL): string | null {
  if (url.protocol !== 'file:' || (url.hostname !== '' && url.hostname !== 'localhost')) return null;
  try {
    const path = decodeURIComponent(url.pathname);
    return path !== '' && !path.includes('\0') ? path : null;
  } catch {
    // A malformed escape names no file we could find.
    return null;
  }
}

/**
 * The local paths a `text/uri-list` names. Only `file:` addresses on this computer count;
 * comments, web addresses and anything unparsable are left out.
 */
export function filePathsFromUriList(list: string): string[] {
  const paths: string[] = [];
  for (const line of list.split(/\r?\n/)) {
    const entry = line.trim();
    if (entry === '' || entry.startsWith('#')) continue;
    const url = parseUrl(entry);
    const path = url && localFilePath(url);
    if (path) paths.push(path);
  }
  return paths;
}

/** What the page reads of a file it uploads (a File has it all). */
export interface FileLike {
  name: string;
  size: number;
  type: string;
  arrayBuffer(): Promise<ArrayBuffer>;
}

/** The parts of a clipboard or drag payload that matter here (DataTransfer has them all). */
export interface TransferLike {
  files: ArrayLike<FileLike> | null;
  /** Some webviews list a pasted picture only as an item, not in `files`. */
  items?: ArrayLike<{ kind: string; getAsFile(): FileLike | null }> | null;
  types: readonly string[];
  getData(type: string): string;
}

function filesOf(t: TransferLike): FileLike[] {
  const files = t.files ? Array.from(t.files) : [];
  if (files.length > 0 || !t.items) return files;
  return Array.from(t.items)
    .filter((item) => item.kind === 'file')
    .map((item) => item.getAsFile())
    .filter((f): f is FileLike => f !== null);
}

export type TransferAction =
  | { kind: 'files'; files: FileLike[] }
  | { kind: 'paths'; paths: string[] }
  | { kind: 'none' };

/**
 * What a paste or a drop attaches. Files copied in a file manager come as `text/uri-list` of
 * `file:` addresses, often with File objects as well: the desktop window hands the backend their
 * paths (no copy of the bytes through the page), a browser tab uploads the File objects, since it
 * may run on another computer than the backend. A paste that carries text as well as a picture
 * (cells copied from a spreadsheet come with a rendering of them) pastes the text.
 */
export function transferAction(t: TransferLike, shell: string, source: 'paste' | 'drop'): TransferAction {
  const files = filesOf(t);
  const paths = t.types.includes('text/uri-list') ? filePathsFromUriList(t.getData('text/uri-list')) : [];
  if (paths.length > 0 && (shell === 'gtk' || files.length === 0)) return { kind: 'paths', paths };
  if (files.length === 0) return { kind: 'none' };
  if (source === 'paste' && paths.length === 0 && t.types.includes('text/plain') && t.getData('text/plain').trim() !== '') {
    return { kind: 'none' };
  }
  return { kind: 'files', files };
}

/**
 * Whether a drag may carry files; its contents can only be read once it is dropped. The desktop
 * window may know only the paths of files dragged from a file manager (a `text/uri-list`).
 */
export function dragMayCarryFiles(types: readonly string[]): boolean {
  return types.includes('Files') || types.includes('text/uri-list');
}

/** A short line for a message that has attachments and no text ("notes.md, photo.png"). */
export function attachmentNames(records: readonly Pick<AttachmentRecord, 'name'>[]): string {
  return records.map((r) => r.name).join(', ');
}
