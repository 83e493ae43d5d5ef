// The page's view of the knowledge folders: the folders the backend indexes, how far each is,
// and what a search finds. "knowledge:list" and every change command answer the whole list;
// "knowledge:update" brings the whole list again whenever it changes, and "knowledge:progress"
// how far a folder's indexing pass has come.

import { parseUrl } from './addresses';
import { localFilePath } from './attachments';

export type FolderState = 'indexing' | 'ready' | 'paused' | 'missing' | 'error';

export interface FolderError {
  path: string;
  error: string;
}

export interface KnowledgeFolder {
  path: string;
  state: FolderState;
  files: number;
  passages: number;
  bytes: number;
  /** When the folder's index last changed (ms since the epoch), null before its first pass. */
  updatedAt: number | null;
  /** How many files were skipped or failed; `errors` holds only the first few of them. */
  errorCount: number;
  errors: FolderError[];
  include: string[];
  exclude: string[];
}

/** How far the passages' embeddings are: "off" (with why), "failed" (with the error), "embedding" or "ready". */
export interface KnowledgeMeaning {
  state: 'off' | 'failed' | 'embedding' | 'ready';
  reason: string | null;
  /** The embeddings model, and who answers with it ("OpenAI", "local model server"). */
  model: string | null;
  label: string | null;
  embedded: number;
  total: number;
}

export interface KnowledgeList {
  paused: boolean;
  /** "lexical" (words only) or "fused" (the words and the passages' embeddings). */
  search: string;
  meaning: KnowledgeMeaning | null;
  /** "inotify", or "rescan" when the system's watch limit ran out and folders are rescanned. */
  watching: string;
  note: string | null;
  folders: KnowledgeFolder[];
}

export interface KnowledgeProgress {
  folder: string;
  done: number;
  total: number;
}

export interface KnowledgeResult {
  path: string;
  folder: string;
  lineStart: number;
  lineEnd: number;
  page: number | null;
  score: number;
  text: string;
}

const record = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((s): s is string => typeof s === 'string' && s !== '') : []);
const STATES: readonly FolderState[] = ['indexing', 'ready', 'paused', 'missing', 'error'];

function readFolder(value: unknown): KnowledgeFolder | null {
  const v = record(value);
  if (!v || typeof v.path !== 'string' || v.path === '') return null;
  const errors = (Array.isArray(v.errors) ? v.errors : [])
    .map(record)
    .filter((e): e is Record<string, unknown> => e !== null && typeof e.path === 'string')
    .map((e) => ({ path: e.path as string, error: text(e.error, 'skipped') }));
  return {
    path: v.path,
    // A state this page does not know yet reads as an error rather than as ready: it never
    // claims a folder is searchable when it cannot tell.
    state: STATES.includes(v.state as FolderState) ? (v.state as FolderState) : 'error',
    files: count(v.files),
    passages: count(v.passages),
    bytes: count(v.bytes),
    updatedAt: typeof v.updatedAt === 'number' && Number.isFinite(v.updatedAt) ? v.updatedAt : null,
    errorCount: Math.max(count(v.errorCount), errors.length),
    errors,
    include: strings(v.include),
    exclude: strings(v.exclude),
  };
}

const MEANING_STATES: readonly KnowledgeMeaning['state'][] = ['off', 'failed', 'embedding', 'ready'];
const phrase = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v.trim() : null);

function readMeaning(value: unknown): KnowledgeMeaning | null {
  const v = record(value);
  if (!v || !MEANING_STATES.includes(v.state as KnowledgeMeaning['state'])) return null;
  const total = count(v.total);
  return {
    state: v.state as KnowledgeMeaning['state'],
    reason: phrase(v.reason),
    model: phrase(v.model),
    label: phrase(v.label),
    embedded: Math.min(count(v.embedded), total),
    total,
  };
}

/** A list as the commands and "knowledge:update" bring it; null for anything that is not one. */
export function readKnowledgeList(value: unknown): KnowledgeList | null {
  const v = record(value);
  if (!v || !Array.isArray(v.folders)) return null;
  return {
    paused: v.paused === true,
    search: text(v.search, 'lexical'),
    meaning: readMeaning(v.meaning),
    watching: text(v.watching, 'inotify'),
    note: typeof v.note === 'string' && v.note.trim() !== '' ? v.note : null,
    folders: v.folders.map(readFolder).filter((f): f is KnowledgeFolder => f !== null),
  };
}

/** A "knowledge:progress" payload; null for anything without a folder. */
export function readProgress(value: unknown): KnowledgeProgress | null {
  const v = record(value);
  if (!v || typeof v.folder !== 'string' || v.folder === '') return null;
  const total = count(v.total);
  return { folder: v.folder, done: Math.min(count(v.done), total), total };
}

/** The results of "knowledge:search"; entries without a path are left out. */
/** The search's note (why meaning search did not take part), when it gives one. */
export function readSearchNote(value: unknown): string | null {
  const v = record(value);
  return v && typeof v.note === 'string' && v.note.trim() !== '' ? v.note : null;
}

export function readSearchResults(value: unknown): KnowledgeResult[] {
  const v = record(value);
  const results = v && Array.isArray(v.results) ? v.results : [];
  return results
    .map(record)
    .filter((r): r is Record<string, unknown> => r !== null && typeof r.path === 'string' && r.path !== '')
    .map((r) => ({
      path: r.path as string,
      folder: text(r.folder),
      lineStart: count(r.lineStart),
      lineEnd: count(r.lineEnd),
      page: typeof r.page === 'number' && r.page > 0 ? r.page : null,
      score: typeof r.score === 'number' && Number.isFinite(r.score) ? r.score : 0,
      text: text(r.text),
    }));
}

/**
 * The progress the page keeps after a new list: a folder that is no longer indexing (or no
 * longer listed) has finished its pass, so its bar goes.
 */
export function progressAfter(progress: ReadonlyMap<string, KnowledgeProgress>, list: KnowledgeList): Map<string, KnowledgeProgress> {
  const indexing = new Set(list.folders.filter((f) => f.state === 'indexing').map((f) => f.path));
  return new Map([...progress].filter(([folder]) => indexing.has(folder)));
}

/** The progress with one event taken in; ignored for a folder the list shows as not indexing. */
export function withProgress(
  progress: ReadonlyMap<string, KnowledgeProgress>,
  event: KnowledgeProgress,
  list: KnowledgeList | null,
): ReadonlyMap<string, KnowledgeProgress> {
  // The event may overtake the list that first shows the folder indexing: keep it unless the
  // list says the folder is done.
  const folder = list?.folders.find((f) => f.path === event.folder);
  if (folder && folder.state !== 'indexing') return progress;
  return new Map(progress).set(event.folder, event);
}

export type Tone = 'ok' | 'busy' | 'off' | 'bad';

/** The badge of a folder's state and how it should look. */
export function folderStatus(folder: KnowledgeFolder, progress?: KnowledgeProgress): { text: string; tone: Tone } {
  switch (folder.state) {
    case 'indexing':
      return { text: progress && progress.total > 0 ? `Indexing ${progress.done} of ${progress.total}` : 'Indexing…', tone: 'busy' };
    case 'ready':
      return { text: 'Ready', tone: 'ok' };
    case 'paused':
      return { text: 'Paused', tone: 'off' };
    case 'missing':
      return { text: 'Folder not found', tone: 'bad' };
    case 'error':
      return { text: 'Not indexed', tone: 'bad' };
  }
}

/** "120 files · 3.4 MB" and the passages they were cut into. */
export function folderCounts(folder: KnowledgeFolder, size: (bytes: number) => string): string {
  const files = `${folder.files} ${folder.files === 1 ? 'file' : 'files'}`;
  const passages = `${folder.passages} ${folder.passages === 1 ? 'passage' : 'passages'}`;
  return `${files} · ${size(folder.bytes)} · ${passages}`;
}

/** The line that says which search answers: the words alone, or the words and their meaning. */
export function searchKind(list: KnowledgeList): string {
  const m = list.meaning;
  const model = [m?.label, m?.model].filter(Boolean).join(' ') || 'your provider’s embeddings';
  if (list.search === 'fused') {
    return m?.state === 'embedding' ? `Word and meaning search (${model}; ${m.embedded} of ${m.total} passages so far)` : `Word and meaning search (${model})`;
  }
  if (!m || m.state === 'off') return `Word search (no meaning search: ${m?.reason ?? 'your provider offers no embeddings'})`;
  if (m.state === 'failed') return `Word search (meaning search failed: ${m.reason ?? 'no reason given'})`;
  return `Word search (meaning search starting with ${model}: ${m.embedded} of ${m.total} passages so far)`;
}

/** The embeddings model each provider uses when the settings name none; a local server has none. */
export const EMBEDDING_DEFAULTS: Readonly<Record<string, string>> = { openai: 'text-embedding-3-small', gemini: 'text-embedding-004', local: '' };

/** Why changes may take a while to show, when the folders are rescanned instead of watched. */
export function watchingNote(list: KnowledgeList): string | null {
  if (list.watching !== 'rescan') return null;
  return 'Changes are picked up by a periodic rescan: the system’s limit on watched folders was reached.';
}

/** What the errors' fold says: how many files, and how many the list leaves out. */
export function errorsSummary(folder: KnowledgeFolder): string {
  return `${folder.errorCount} ${folder.errorCount === 1 ? 'file' : 'files'} skipped`;
}

export function errorsLeftOut(folder: KnowledgeFolder): number {
  return Math.max(0, folder.errorCount - folder.errors.length);
}

/**
 * Patterns as the user types them: separated by commas or spaces (a pattern with a space in it
 * is rare in a file name pattern, and a comma is how a list reads in a sentence).
 */
export function readGlobs(typed: string): string[] {
  return [...new Set(typed.split(/[,\s]+/).filter((g) => g !== ''))];
}

/** The arguments of "knowledge:addFolder": patterns only when some were typed. */
export function addFolderArgs(path: string, include: string, exclude: string): Record<string, unknown> {
  const args: Record<string, unknown> = { path: path.trim() };
  const inc = readGlobs(include);
  const exc = readGlobs(exclude);
  if (inc.length) args.include = inc;
  if (exc.length) args.exclude = exc;
  return args;
}

/** Where a passage is: "notes/plan.md:12-30", "notes/plan.md:12", or "report.pdf page 3". */
export function resultLocation(result: Pick<KnowledgeResult, 'path' | 'folder' | 'lineStart' | 'lineEnd' | 'page'>): string {
  const path = shortPath(result.path, result.folder);
  if (result.page !== null) return `${path} page ${result.page}`;
  if (result.lineStart <= 0) return path;
  const range = result.lineEnd > result.lineStart ? `${result.lineStart}-${result.lineEnd}` : `${result.lineStart}`;
  if (paragraphNumbered(result.path)) return `${path} ${result.lineEnd > result.lineStart ? 'paragraphs' : 'paragraph'} ${range}`;
  return `${path}:${range}`;
}

/** Whether a file's passages count paragraphs rather than lines (DOCX and ODT documents). */
export function paragraphNumbered(path: string): boolean {
  return /\.(docx|odt)$/i.test(path);
}

/** A path within its folder, relative to it; the whole path otherwise. */
export function shortPath(path: string, folder: string): string {
  const base = folder.replace(/\/+$/, '');
  return base !== '' && path.startsWith(`${base}/`) ? path.slice(base.length + 1) : path;
}

/** A passage's text in one line, cut to `max` characters. */
export function snippet(text: string, max = 220): string {
  const flat = text.replace(/\s+/g, ' ').trim();
  return flat.length > max ? `${flat.slice(0, max - 1).trimEnd()}…` : flat;
}

/** A file an answer links to: its absolute path and, when the link names one, the line or page. */
export interface FileTarget {
  path: string;
  line: number | null;
  page: number | null;
}

/**
 * The local file a link names ("file:///home/me/notes/plan.md#L12", "file:///r.pdf#page=3"), or
 * null when the target is not a file on this computer. The path comes back decoded.
 */
export function fileLinkTarget(target: string): FileTarget | null {
  if (!/^file:/i.test(target)) return null;
  const url = parseUrl(target);
  const path = url && localFilePath(url);
  if (!path) return null;
  const line = /^#L(\d+)/.exec(url.hash);
  const page = /^#page=(\d+)/.exec(url.hash);
  return { path, line: line ? Number(line[1]) : null, page: page ? Number(page[1]) : null };
}

/** How a file target reads where it cannot be opened: the path and the line or page. */
export function fileTargetText(target: FileTarget): string {
  if (target.page !== null) return `${target.path} page ${target.page}`;
  return target.line !== null ? `${target.path}:${target.line}` : target.path;
}

/** The file: address of an absolute path, each name encoded ("#" and "?" included). */
export function fileUrl(path: string): string {
  return `file://${path.split('/').map(encodeURIComponent).join('/')}`;
}
