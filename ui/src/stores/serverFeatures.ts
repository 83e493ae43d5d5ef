import { errorText } from '../lib/errors';
import { readPromptListing, type ServerPrompt } from '../lib/serverPrompts';
import { readResourceListing, type ResourceListing } from '../lib/serverResources';
import {
  mergeListed,
  readToolServerList,
  readToolServerSummary,
  withServer,
  type ToolServerList,
  type ToolServerSummary,
} from '../lib/toolServers';
import { createStore } from './store';

/** One server's resources or prompts as last listed, at the revision they were asked for. */
export interface Listing<T> {
  revision: number;
  loading: boolean;
  value: T | null;
  error: string | null;
}

export interface ServerFeatureState {
  /** The servers as the backend last described them; null until the first listing. */
  list: ToolServerList | null;
  resources: Record<string, Listing<ResourceListing>>;
  prompts: Record<string, Listing<ServerPrompt[]>>;
}

type Kind = 'resources' | 'prompts';

const COMMANDS = {
  resources: { channel: 'mcp:listResources', read: readResourceListing, fallback: 'The resources could not be listed.' },
  prompts: { channel: 'mcp:listPrompts', read: readPromptListing, fallback: 'The prompts could not be listed.' },
} as const;

const offeringIn = (list: ToolServerList | null, kind: Kind): ToolServerSummary[] =>
  (list?.servers ?? []).filter((s) => s.enabled && (kind === 'resources' ? s.resources : s.prompts));

const revisionOf = (server: ToolServerSummary, kind: Kind) => (kind === 'resources' ? server.resourcesRevision : server.promptsRevision);

/**
 * What the tool servers offer the input row: which servers have resources (the attach menu) and
 * prompts (the slash menu), and their lists. A list is asked for when a menu opens and again
 * whenever its server says it changed, once it was asked for at all.
 */
export function createServerFeatureStore(invoke: (channel: string, args?: unknown) => Promise<unknown>) {
  const store = createStore<ServerFeatureState>({ list: null, resources: {}, prompts: {} });
  const state = store.get;
  // Events seen, and each server's latest: a listing asked for before it must not undo it.
  let events = 0;
  const latest = new Map<string, number>();

  /** The servers that offer resources or prompts now. */
  const offering = (kind: Kind): ToolServerSummary[] => offeringIn(state().list, kind);

  function load(kind: Kind, server: ToolServerSummary): Promise<void> {
    const revision = revisionOf(server, kind);
    const held = state()[kind][server.name];
    if (held && held.revision === revision && (held.loading || held.value !== null)) return Promise.resolve();
    const { channel, read, fallback } = COMMANDS[kind];
    const put = (listing: Listing<unknown>) => store.merge({ [kind]: { ...state()[kind], [server.name]: listing } } as Partial<ServerFeatureState>);
    put({ revision, loading: true, value: held?.value ?? null, error: null });
    // An answer to an older ask than the one the list waits for now is dropped.
    const settle = (listing: Listing<unknown>) => {
      if (state()[kind][server.name]?.revision === revision) put(listing);
    };
    return invoke(channel, { server: server.name }).then(
      (result) => settle({ revision, loading: false, value: read(result), error: null }),
      (e: unknown) => settle({ revision, loading: false, value: null, error: errorText(e, fallback) }),
    ).then(() => {
      // It changed while it was being listed: list it again.
      const now = offering(kind).find((s) => s.name === server.name);
      if (now && revisionOf(now, kind) !== revision) return load(kind, now);
    });
  }

  // A server that stopped offering a list loses it: once it offers one again (after a restart,
  // where its revisions may start over) the list is asked for anew.
  function setList(list: ToolServerList) {
    const kept = <T>(held: Record<string, T>, kind: Kind): Record<string, T> => {
      const offered = new Set(offeringIn(list, kind).map((s) => s.name));
      return Object.fromEntries(Object.entries(held).filter(([name]) => offered.has(name)));
    };
    store.merge({ list, resources: kept(state().resources, 'resources'), prompts: kept(state().prompts, 'prompts') });
  }

  const loadAll = (kind: Kind) => Promise.all(offering(kind).map((s) => load(kind, s))).then(() => undefined);

  return {
    get: store.get,
    subscribe: store.subscribe,
    offering,
    /** Asks the backend for its servers again; a failure keeps what was known. */
    refresh(): Promise<void> {
      const askedAt = events;
      return invoke('mcp:list').then(
        (result) => {
          const listed = readToolServerList(result);
          const newer = new Set([...latest].filter(([, at]) => at > askedAt).map(([name]) => name));
          setList(mergeListed(state().list, listed, newer));
        },
        () => {
          // The menus keep the servers they knew; their own entries still work.
        },
      );
    },
    /** An "mcp:update" event: a list that was shown and changed is asked for again. */
    update(payload: unknown) {
      const summary = readToolServerSummary(payload);
      if (!summary) return;
      latest.set(summary.name, ++events);
      const list = state().list ?? { configFile: '', error: null, servers: [] };
      setList(withServer(list, summary));
      for (const kind of ['resources', 'prompts'] as const) {
        const held = state()[kind][summary.name];
        const offers = offering(kind).some((s) => s.name === summary.name);
        if (held && offers && held.revision !== revisionOf(summary, kind)) void load(kind, summary);
      }
    },
    loadResources: () => loadAll('resources'),
    loadPrompts: () => loadAll('prompts'),
  };
}
export type ServerFeatureStore = ReturnType<typeof createServerFeatureStore>;
