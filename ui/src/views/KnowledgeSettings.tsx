import { Pause, Play, Search, Trash2 } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { formatSize } from '../lib/attachments';
import { errorText } from '../lib/errors';
import {
  EMBEDDING_DEFAULTS,
  addFolderArgs,
  errorsLeftOut,
  errorsSummary,
  folderCounts,
  folderStatus,
  paragraphNumbered,
  progressAfter,
  readKnowledgeList,
  readProgress,
  readSearchNote,
  readSearchResults,
  resultLocation,
  searchKind,
  snippet,
  watchingNote,
  withProgress,
  type KnowledgeFolder,
  type KnowledgeList,
  type KnowledgeProgress,
  type KnowledgeResult,
} from '../lib/knowledge';
import { withEntry } from '../lib/models';
import { useBackendEvent } from '../lib/useBackendEvent';
import { timeSince } from '../lib/workflowFormat';
import { settingsStore } from '../stores';
import { useStore } from '../stores/store';
import '../styles/knowledge.css';
import { FileLink } from './FileLink';
import { FolderField } from './FolderField';
import { LineIcon } from './icons';
import { saveSettings } from './SettingsTab';

const NOT_UNDERSTOOD = 'The knowledge folders could not be read: the backend gave an answer the page does not understand.';
const DEFAULT_EXCLUDES = 'Also skip (.git, node_modules, build outputs and hidden folders are always skipped)';

/**
 * The folders of the user's own documents that Zarn indexes on this computer: their state, size
 * and errors, a bar while a folder is indexed, adding and removing folders, pausing the indexer,
 * and a search box to try the index out.
 */
export function KnowledgeSettings() {
  const [list, setList] = useState<KnowledgeList | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<ReadonlyMap<string, KnowledgeProgress>>(new Map());
  // How many "knowledge:update" events came so far. Every change brings one, so an answer that
  // arrives after an event that was sent after the question may be older than what the page
  // shows: the events then stand, and the change's own event follows.
  const updates = useRef(0);
  const show = (next: KnowledgeList) => {
    setList(next);
    setProgress((p) => progressAfter(p, next));
  };
  const ask = (channel: string, args: Record<string, unknown> | undefined, fallback: string): Promise<boolean> => {
    const askedAt = updates.current;
    return bridge()
      .invoke(channel, args)
      .then(
        (answer) => {
          const read = readKnowledgeList(answer);
          if (!read) {
            setError(NOT_UNDERSTOOD);
            return false;
          }
          if (updates.current === askedAt) show(read);
          setError(null);
          return true;
        },
        (e: unknown) => {
          setError(errorText(e, fallback));
          return false;
        },
      );
  };

  useEffect(() => {
    bridge()
      .invoke('knowledge:list')
      .then(
        (answer) => {
          const read = readKnowledgeList(answer);
          if (!read) setLoadError(NOT_UNDERSTOOD);
          // An update that came first is at least as new.
          else if (updates.current === 0) show(read);
        },
        (e: unknown) => setLoadError(errorText(e, 'The knowledge folders could not be read.')),
      );
  }, []);
  useBackendEvent('knowledge:update', (payload) => {
    const read = readKnowledgeList(payload);
    if (!read) return;
    updates.current++;
    setLoadError(null);
    show(read);
  });
  useBackendEvent('knowledge:progress', (payload) => {
    const event = readProgress(payload);
    if (event) setProgress((p) => withProgress(p, event, list));
  });

  if (!list) {
    return loadError ? (
      <div class="form-error" role="alert">
        {loadError}
      </div>
    ) : (
      <p class="settings-note">Loading knowledge folders…</p>
    );
  }
  // The backend's note says why folders are rescanned, in its own words, when it gives one.
  const watching = watchingNote(list) && (list.note ?? watchingNote(list));
  return (
    <div class="knowledge">
      <div class="knowledge-head">
        <div class="knowledge-head-text">
          <p class="settings-note knowledge-search-kind">{searchKind(list)}</p>
          <EmbeddingsModel saved={() => void ask('knowledge:list', undefined, 'The knowledge folders could not be read.')} />
          {watching && <p class="settings-note knowledge-watching">{watching}</p>}
          {list.note && !watching && <p class="settings-note knowledge-note">{list.note}</p>}
        </div>
        {/* Nothing to pause without folders; a pause kept from before still needs its Resume. */}
        {(list.folders.length > 0 || list.paused) && (
          <button
            class="small-btn knowledge-pause"
            onClick={() => void ask(list.paused ? 'knowledge:resume' : 'knowledge:pause', undefined, 'The indexer did not answer.')}
            title={list.paused ? 'Index changes again' : 'Stop indexing until resumed; search keeps working'}
          >
            <LineIcon icon={list.paused ? Play : Pause} size={11} />
            {list.paused ? 'Resume' : 'Pause'}
          </button>
        )}
      </div>
      {list.paused && <p class="settings-note warn knowledge-paused">Indexing is paused: changes to these folders wait until you resume.</p>}
      {list.folders.length === 0 ? (
        <p class="settings-note knowledge-empty">No folders yet. Add one to let Zarn answer from your own documents.</p>
      ) : (
        <ul class="knowledge-folders" aria-label="Knowledge folders">
          {list.folders.map((folder) => (
            <FolderEntry
              key={folder.path}
              folder={folder}
              progress={progress.get(folder.path)}
              remove={() => void ask('knowledge:removeFolder', { path: folder.path }, 'The folder could not be removed.')}
            />
          ))}
        </ul>
      )}
      {error && (
        <div class="form-error" role="alert">
          {error}
        </div>
      )}
      <AddFolder add={(args) => ask('knowledge:addFolder', args, 'The folder could not be added.')} />
      {list.folders.length > 0 && <TrySearch />}
    </div>
  );
}

/**
 * The embeddings model of the provider chosen in Settings, for the providers that offer
 * embeddings; empty keeps the provider's default (a local server has none: the user names one).
 */
function EmbeddingsModel({ saved }: { saved: () => void }) {
  const settings = useStore(settingsStore);
  const provider = settings.defaultProvider ?? settings.provider;
  const current = settings.providerEmbeddingModels?.[provider] ?? '';
  const [value, setValue] = useState(current);
  useEffect(() => setValue(current), [provider, current]);
  if (!(provider in EMBEDDING_DEFAULTS)) return null;
  const save = () => {
    if (value.trim() === current) return;
    // The whole map is saved: the backend replaces the member, it does not merge inside it.
    void saveSettings({ providerEmbeddingModels: withEntry(settings.providerEmbeddingModels, provider, value) }).then(saved);
  };
  return (
    <div class="knowledge-embeddings">
      <label class="caption settings-caption" for="knowledge-embeddings-model">
        Embeddings model
      </label>
      <input
        id="knowledge-embeddings-model"
        class="text-field"
        data-provider={provider}
        value={value}
        placeholder={EMBEDDING_DEFAULTS[provider] || 'Name one your local server offers, e.g. nomic-embed-text'}
        onInput={(e) => setValue((e.target as HTMLInputElement).value)}
        onBlur={save}
        onKeyDown={(e) => {
          if (e.key === 'Enter') save();
        }}
      />
    </div>
  );
}

function FolderEntry({ folder, progress, remove }: { folder: KnowledgeFolder; progress?: KnowledgeProgress; remove: () => void }) {
  const status = folderStatus(folder, progress);
  const left = errorsLeftOut(folder);
  return (
    <li class="knowledge-folder" data-folder={folder.path} data-state={folder.state}>
      <div class="knowledge-folder-row">
        <div class="knowledge-folder-text">
          <div class="knowledge-path" dir="ltr" title={folder.path}>
            <bdi>{folder.path}</bdi>
          </div>
          <div class="knowledge-line">
            <span class="knowledge-status" data-tone={status.tone}>
              {status.text}
            </span>
            <span class="knowledge-counts">
              {' · '}
              {folderCounts(folder, formatSize)}
              {folder.updatedAt !== null && ` · updated ${timeSince(folder.updatedAt, Date.now())}`}
            </span>
          </div>
        </div>
        <button class="icon-btn danger" title="Remove from knowledge" aria-label={`Remove ${folder.path}`} onClick={remove}>
          <LineIcon icon={Trash2} size={12} />
        </button>
      </div>
      {folder.state === 'indexing' && (
        <div
          class="knowledge-progress"
          role="progressbar"
          aria-label={`Indexing ${folder.path}`}
          aria-valuemin={0}
          aria-valuemax={progress?.total || undefined}
          aria-valuenow={progress && progress.total > 0 ? progress.done : undefined}
          data-indeterminate={!progress || progress.total === 0 ? '' : undefined}
        >
          <i style={progress && progress.total > 0 ? { width: `${(progress.done / progress.total) * 100}%` } : undefined} />
        </div>
      )}
      {(folder.include.length > 0 || folder.exclude.length > 0) && (
        <div class="knowledge-globs">
          {folder.include.length > 0 && <span>Only {folder.include.join(', ')}</span>}
          {folder.exclude.length > 0 && <span>Skipping {folder.exclude.join(', ')}</span>}
        </div>
      )}
      {folder.errorCount > 0 && (
        // Folded: a folder of thousands of files may have many it cannot read.
        <details class="knowledge-errors">
          <summary>{errorsSummary(folder)}</summary>
          <ul>
            {folder.errors.map((e) => (
              <li key={e.path}>
                <span class="knowledge-error-path" dir="ltr">
                  <bdi>{e.path}</bdi>
                </span>
                : <bdi>{e.error}</bdi>
              </li>
            ))}
            {left > 0 && <li class="knowledge-errors-more">and {left} more</li>}
          </ul>
        </details>
      )}
    </li>
  );
}

function AddFolder({ add }: { add: (args: Record<string, unknown>) => Promise<boolean> }) {
  const [path, setPath] = useState('');
  const [include, setInclude] = useState('');
  const [exclude, setExclude] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = () => {
    if (path.trim() === '' || busy) return;
    setBusy(true);
    void add(addFolderArgs(path, include, exclude))
      .then((added) => {
        // A refused folder stays in the fields, to be corrected.
        if (!added) return;
        setPath('');
        setInclude('');
        setExclude('');
      })
      .finally(() => setBusy(false));
  };
  return (
    <div class="knowledge-add">
      <div class="feature-label knowledge-label">Add a folder</div>
      <FolderField value={path} onInput={setPath} onAdd={submit} label="Folder to index" placeholder="/home/me/Documents" busy={busy} />
      <div class="field-row knowledge-add-globs">
        <input
          class="text-field"
          type="text"
          value={include}
          placeholder="Only these files (say *.md, docs/**)"
          aria-label="Include patterns"
          spellcheck={false}
          onInput={(e) => setInclude((e.target as HTMLInputElement).value)}
        />
        <input
          class="text-field"
          type="text"
          value={exclude}
          placeholder={DEFAULT_EXCLUDES}
          title={DEFAULT_EXCLUDES}
          aria-label="Exclude patterns"
          spellcheck={false}
          onInput={(e) => setExclude((e.target as HTMLInputElement).value)}
        />
      </div>
    </div>
  );
}

/** A search box to try the index: the best passages, each with where it is and its text. */
function TrySearch() {
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<KnowledgeResult[] | null>(null);
  // Why meaning search did not take part, when it was set up but failed for this query.
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [searching, setSearching] = useState(false);
  // Only the answer to the latest search is shown.
  const latest = useRef(0);
  const search = () => {
    const q = query.trim();
    if (q === '') return;
    const asked = ++latest.current;
    setSearching(true);
    bridge()
      .invoke('knowledge:search', { query: q, limit: 5 })
      .then(
        (answer) => {
          if (asked !== latest.current) return;
          setResults(readSearchResults(answer));
          setNote(readSearchNote(answer));
          setError(null);
        },
        (e: unknown) => {
          if (asked !== latest.current) return;
          setResults(null);
          setNote(null);
          setError(errorText(e, 'The search did not answer.'));
        },
      )
      .finally(() => {
        if (asked === latest.current) setSearching(false);
      });
  };
  return (
    <div class="knowledge-try">
      <div class="feature-label knowledge-label">Try a search</div>
      <div class="field-row">
        <input
          class="text-field"
          type="search"
          value={query}
          placeholder="Try a search"
          aria-label="Search your knowledge folders"
          maxLength={512}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') search();
          }}
        />
        <button class="small-btn" disabled={query.trim() === '' || searching} onClick={search}>
          <LineIcon icon={Search} size={11} /> {searching ? 'Searching…' : 'Search'}
        </button>
      </div>
      {error && (
        <div class="form-error" role="alert">
          {error}
        </div>
      )}
      {note && <p class="settings-note warn knowledge-search-note">{note}</p>}
      {results && results.length === 0 && <p class="settings-note knowledge-no-results">Nothing found.</p>}
      {results && results.length > 0 && (
        <ol class="knowledge-results" aria-label="Search results">
          {results.map((r, i) => (
            <li class="knowledge-result" key={`${r.path}:${r.lineStart}:${r.page ?? ''}:${i}`}>
              <div class="knowledge-result-where" dir="ltr">
                <FileLink target={{ path: r.path, line: r.page === null && r.lineStart > 0 && !paragraphNumbered(r.path) ? r.lineStart : null, page: r.page }}>
                  <bdi>{resultLocation(r)}</bdi>
                </FileLink>
              </div>
              <div class="knowledge-result-text">
                <bdi>{snippet(r.text)}</bdi>
              </div>
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}
