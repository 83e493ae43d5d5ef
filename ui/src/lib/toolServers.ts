// The page's view of the backend's MCP tool servers. "mcp:list" answers every server with its
// tools; an "mcp:update" event carries one server's summary without its tools (a server's list
// can be long, and no server may make an event large), and "toolsRevision" tells when the
// tools changed, so the page lists them again.

export interface ToolServerTool {
  name: string;
  description: string;
  enabled: boolean;
  /** False when mcp.json's disabledTools switches it off: only the file can turn it on. */
  configEnabled: boolean;
  /** Why the model does not get it although it is on (a refused schema, the prompt's share). */
  reason: string | null;
}

/**
 * Where an HTTP server's sign-in stands: "required" (it asked for one and has none),
 * "pending" (the browser is open on it), "signedIn"; null for a server that never asked.
 */
export type SignInState = 'required' | 'pending' | 'signedIn' | null;

export interface ToolServer {
  name: string;
  transport: string;
  enabled: boolean;
  /** False when mcp.json has "enabled": false: only the file can turn it on. */
  configEnabled: boolean;
  status: string;
  error: string | null;
  stderr: string;
  restarts: number;
  /** Which limit its tool list went over, if any. */
  notice: string | null;
  toolCount: number;
  /** Changes whenever its tools or their switches change. */
  toolsRevision: number;
  signIn: SignInState;
  /** Why the last sign-in or refresh failed. */
  signInError: string | null;
  /** The server is ready and offers resources (the attach menu lists them) or prompts (the slash menu). */
  resources: boolean;
  prompts: boolean;
  /** Change whenever the server's resources or prompts change: the page lists them again. */
  resourcesRevision: number;
  promptsRevision: number;
  /** Whether the user lets it ask the model to answer (sampling). */
  sampling: boolean;
  tools: ToolServerTool[];
}

/** A server as an "mcp:update" event brings it: everything but the tools. */
export type ToolServerSummary = Omit<ToolServer, 'tools'>;

export interface ToolServerList {
  configFile: string;
  error: string | null;
  servers: ToolServer[];
}

const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const flag = (v: unknown, fallback: boolean): boolean => (typeof v === 'boolean' ? v : fallback);
const record = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

const optionalText = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const signInState = (v: unknown): SignInState => (v === 'required' || v === 'pending' || v === 'signedIn' ? v : null);

/** One server's summary as an "mcp:update" event brings it; null for anything without a name. */
export function readToolServerSummary(value: unknown): ToolServerSummary | null {
  const v = record(value);
  if (!v || typeof v.name !== 'string' || v.name === '') return null;
  return {
    name: v.name,
    transport: text(v.transport, 'stdio'),
    enabled: flag(v.enabled, true),
    configEnabled: flag(v.configEnabled, true),
    status: text(v.status, 'starting'),
    error: optionalText(v.error),
    stderr: text(v.stderr),
    restarts: count(v.restarts),
    notice: optionalText(v.notice),
    toolCount: count(v.toolCount),
    toolsRevision: count(v.toolsRevision),
    signIn: signInState(v.signIn),
    signInError: optionalText(v.signInError),
    resources: flag(v.resources, false),
    prompts: flag(v.prompts, false),
    resourcesRevision: count(v.resourcesRevision),
    promptsRevision: count(v.promptsRevision),
    sampling: flag(v.sampling, true),
  };
}

/** One server entry of a listing, with its tools; null for anything without a name. */
export function readToolServer(value: unknown): ToolServer | null {
  const summary = readToolServerSummary(value);
  if (!summary) return null;
  const v = record(value) ?? {};
  const tools = Array.isArray(v.tools) ? v.tools : [];
  return {
    ...summary,
    tools: tools
      .map(record)
      .filter((t): t is Record<string, unknown> => t !== null && typeof t.name === 'string')
      .map((t) => ({
        name: t.name as string,
        description: text(t.description),
        enabled: flag(t.enabled, true),
        configEnabled: flag(t.configEnabled, true),
        reason: optionalText(t.reason),
      })),
  };
}

export function readToolServerList(value: unknown): ToolServerList {
  const v = record(value) ?? {};
  const servers = (Array.isArray(v.servers) ? v.servers : []).map(readToolServer).filter((s): s is ToolServer => s !== null);
  return { configFile: text(v.configFile, '~/.zarn/mcp.json'), error: typeof v.error === 'string' && v.error !== '' ? v.error : null, servers };
}

/**
 * The list with one server's summary taken from an "mcp:update" event: its tools stay as the
 * last listing showed them (a new server starts with none) until the page lists them again.
 */
export function withServer(list: ToolServerList, summary: ToolServerSummary): ToolServerList {
  const at = list.servers.findIndex((s) => s.name === summary.name);
  if (at < 0) return { ...list, servers: [...list.servers, { ...summary, tools: [] }] };
  return { ...list, servers: list.servers.map((s, i) => (i === at ? { ...s, ...summary, tools: s.tools } : s)) };
}

/**
 * A listing merged into what the page shows. Events and answers travel apart, so a listing may
 * be older than an event that arrived while it was asked for: the servers in `newer` (those
 * with such an event) keep the summary the page already shows, with the listing's tools. Each
 * server's events come in order, so the latest event always holds its latest state.
 */
export function mergeListed(current: ToolServerList | null, listed: ToolServerList, newer: ReadonlySet<string>): ToolServerList {
  if (!current || newer.size === 0) return listed;
  const shown = new Map(current.servers.map((s) => [s.name, s]));
  return {
    ...listed,
    servers: listed.servers.map((s) => {
      const kept = newer.has(s.name) ? shown.get(s.name) : undefined;
      return kept ? { ...kept, tools: s.tools } : s;
    }),
  };
}

/**
 * Whether the tools shown are behind what the events said: a server whose revision differs
 * from the one its tools were listed at (or that no listing has had yet).
 */
export function toolsBehind(list: ToolServerList, listedAt: ReadonlyMap<string, number>): boolean {
  return list.servers.some((s) => listedAt.get(s.name) !== s.toolsRevision);
}

export type StatusTone = 'ok' | 'busy' | 'off' | 'bad';

/** The status line of a server and how it should look. */
export function serverStatus(server: ToolServerSummary): { text: string; tone: StatusTone } {
  const tools = server.toolCount;
  switch (server.status) {
    case 'ready':
      return { text: `Ready · ${tools} ${tools === 1 ? 'tool' : 'tools'}`, tone: 'ok' };
    case 'starting':
      return { text: 'Starting…', tone: 'busy' };
    case 'needs-sign-in':
      return { text: server.signIn === 'pending' ? 'Waiting for the sign-in in your browser…' : 'Needs sign-in', tone: 'busy' };
    case 'restarting':
      return { text: `Restarting (try ${server.restarts})${server.error ? `: ${server.error}` : ''}`, tone: 'busy' };
    case 'disabled':
      return { text: server.configEnabled ? 'Off' : 'Off in mcp.json', tone: 'off' };
    case 'stopped':
      return { text: 'Stopped', tone: 'off' };
    case 'error':
      return { text: `Not usable: ${server.error ?? 'its entry in mcp.json is invalid'}`, tone: 'bad' };
    case 'failed':
      return { text: `Failed${server.error ? `: ${server.error}` : ''}`, tone: 'bad' };
    default:
      return { text: server.status, tone: 'off' };
  }
}
