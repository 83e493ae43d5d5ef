/** What a command tried in a sandbox would change, as the backend's `trial_result` tells it. */
export interface TrialChange {
  path: string;
  kind: 'added' | 'modified' | 'deleted';
  folder: boolean;
  link: boolean;
  sizeBefore?: number;
  sizeAfter?: number;
  /** A unified diff, for text files only. */
  diff?: string;
}

export interface TrialResult {
  /** The question the trial asks now: it takes "apply" or "discard". */
  id: string;
  /** The approval request the user answered with "Try in a sandbox". */
  requestId: string;
  changes: TrialChange[];
  /** How many changes there are in all; more than `changes` holds when the list was cut. */
  changeCount: number;
  /** Writable folders the trial could not overlay and so kept closed. */
  closed: string[];
  success: boolean;
  output: string;
  error?: string;
}

const KINDS = new Set(['added', 'modified', 'deleted']);

function size(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : undefined;
}

/**
 * Reads a `trial_result` payload. A trial that could not run carries only its request and an
 * error: that is `{ requestId, failed }`. Anything else unreadable is null.
 */
export function parseTrialResult(payload: Record<string, unknown>): TrialResult | { requestId: string; failed: string } | null {
  const { id, requestId, changes, changeCount, closed, success, output, error } = payload;
  if (typeof requestId !== 'string' || requestId === '') return null;
  if (typeof id !== 'string' || id === '') return typeof error === 'string' ? { requestId, failed: error } : null;
  const list: TrialChange[] = Array.isArray(changes)
    ? changes.flatMap((c: unknown) => {
        if (!c || typeof c !== 'object') return [];
        const r = c as Record<string, unknown>;
        if (typeof r.path !== 'string' || typeof r.kind !== 'string' || !KINDS.has(r.kind)) return [];
        const change: TrialChange = { path: r.path, kind: r.kind as TrialChange['kind'], folder: r.folder === true, link: r.link === true };
        const before = size(r.sizeBefore);
        const after = size(r.sizeAfter);
        if (before !== undefined) change.sizeBefore = before;
        if (after !== undefined) change.sizeAfter = after;
        if (typeof r.diff === 'string' && r.diff !== '') change.diff = r.diff;
        return [change];
      })
    : [];
  const result: TrialResult = {
    id,
    requestId,
    changes: list,
    changeCount: typeof changeCount === 'number' && changeCount >= list.length ? changeCount : list.length,
    closed: Array.isArray(closed) ? closed.filter((f): f is string => typeof f === 'string') : [],
    success: success === true,
    output: typeof output === 'string' ? output : '',
  };
  if (typeof error === 'string' && error !== '') result.error = error;
  return result;
}

/** "2 added, 1 modified, 1 deleted", or that nothing changed. */
export function changeSummary(trial: Pick<TrialResult, 'changes' | 'changeCount'>): string {
  if (trial.changeCount === 0) return 'It changed no file in the folders it may write in.';
  const counts = { added: 0, modified: 0, deleted: 0 };
  for (const c of trial.changes) counts[c.kind] += 1;
  const parts = (['added', 'modified', 'deleted'] as const).filter((k) => counts[k] > 0).map((k) => `${counts[k]} ${k}`);
  const more = trial.changeCount - trial.changes.length;
  const total = `${trial.changeCount} change${trial.changeCount === 1 ? '' : 's'}`;
  return `${total}: ${parts.join(', ')}${more > 0 ? `, and ${more} more not listed` : ''}.`;
}

/** A size in bytes as people read it. */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** The sizes shown for a change without a diff: before → after, or the one there is. */
export function changeSizes(change: TrialChange): string {
  if (change.folder) return change.kind === 'deleted' ? 'folder and its contents' : 'folder';
  const before = change.sizeBefore !== undefined ? sizeText(change.sizeBefore) : null;
  const after = change.sizeAfter !== undefined ? sizeText(change.sizeAfter) : null;
  if (before && after) return `${before} → ${after}`;
  return before ?? after ?? '';
}
