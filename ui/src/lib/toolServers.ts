// The page's view of the backend's MCP tool servers ("mcp:list" and the "mcp:update" event).

export interface ToolServerTool {
  name: string;
  description: string;
  enabled: boolean;
  /** False when mcp.json's disabledTools switches it off: only the file can turn it on. */
  configEnabled: boolean;
}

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
  tools: ToolServerTool[];
}

export interface ToolServerList {
  configFile: string;
  error: string | null;
  servers: ToolServer[];
}

const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const flag = (v: unknown, fallback: boolean): boolean => (typeof v === 'boolean' ? v : fallback);
const record = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

/** One server entry as the backend sends it; null for anything without a name. */
export function readToolServer(value: unknown): ToolServer | null {
  const v = record(value);
  if (!v || typeof v.name !== 'string' || v.name === '') return null;
  const tools = Array.isArray(v.tools) ? v.tools : [];
  return {
    name: v.name,
    transport: text(v.transport, 'stdio'),
    enabled: flag(v.enabled, true),
    configEnabled: flag(v.configEnabled, true),
    status: text(v.status, 'starting'),
    error: typeof v.error === 'string' && v.error !== '' ? v.error : null,
    stderr: text(v.stderr),
    restarts: typeof v.restarts === 'number' ? v.restarts : 0,
    tools: tools
      .map(record)
      .filter((t): t is Record<string, unknown> => t !== null && typeof t.name === 'string')
      .map((t) => ({
        name: t.name as string,
        description: text(t.description),
        enabled: flag(t.enabled, true),
        configEnabled: flag(t.configEnabled, true),
      })),
  };
}

export function readToolServerList(value: unknown): ToolServerList {
  const v = record(value) ?? {};
  const servers = (Array.isArray(v.servers) ? v.servers : []).map(readToolServer).filter((s): s is ToolServer => s !== null);
  return { configFile: text(v.configFile, '~/.zarn/mcp.json'), error: typeof v.error === 'string' && v.error !== '' ? v.error : null, servers };
}

/** The list with one server's entry replaced (or added), as an "mcp:update" event brings it. */
export function withServer(list: ToolServerList, server: ToolServer): ToolServerList {
  const at = list.servers.findIndex((s) => s.name === server.name);
  const servers = at < 0 ? [...list.servers, server] : list.servers.map((s, i) => (i === at ? server : s));
  return { ...list, servers };
}

/**
 * A listing merged into what the page shows. Events and answers travel apart, so a listing may
 * be older than an event that arrived while it was asked for: the servers in `newer` (those
 * with such an event) keep what the page already shows. Each server's events come in order, so
 * the latest event always holds its latest state.
 */
export function mergeListed(current: ToolServerList | null, listed: ToolServerList, newer: ReadonlySet<string>): ToolServerList {
  if (!current || newer.size === 0) return listed;
  const shown = new Map(current.servers.map((s) => [s.name, s]));
  return { ...listed, servers: listed.servers.map((s) => (newer.has(s.name) ? (shown.get(s.name) ?? s) : s)) };
}

export type StatusTone = 'ok' | 'busy' | 'off' | 'bad';

/** The status line of a server and how it should look. */
export function serverStatus(server: ToolServer): { text: string; tone: StatusTone } {
  const tools = server.tools.length;
  switch (server.status) {
    case 'ready':
      return { text: `Ready · ${tools} ${tools === 1 ? 'tool' : 'tools'}`, tone: 'ok' };
    case 'starting':
      return { text: 'Starting…', tone: 'busy' };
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
