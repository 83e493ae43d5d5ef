/** What an approval request shows: one labelled line per argument the user must see in full. */
export interface ApprovalRequest {
  id: string;
  name: string;
  args: Record<string, unknown>;
  rememberAs: string;
}

export interface ApprovalField {
  label: string;
  value: string;
  /** Multi-line content (a file's new text) is drawn as a block; the rest as single lines. */
  block: boolean;
}

export type ApprovalDecision = 'once' | 'always' | 'deny';

const PREVIEW_LIMIT = 1200;
const CONTENT_FIELDS = new Set(['content', 'text', 'search', 'replace', 'new_text', 'patch', 'diff']);
const LABELS: Record<string, string> = {
  command: 'Command',
  path: 'Path',
  content: 'Content',
  text: 'Text',
  url: 'Address',
  app: 'App',
  query: 'Query',
  cwd: 'Folder',
};

/** Reads an `approval_request` payload; anything without an id or a name is not a request. */
export function parseApprovalRequest(payload: Record<string, unknown>): ApprovalRequest | null {
  const { id, name, args, rememberAs } = payload;
  if (typeof id !== 'string' || id === '' || typeof name !== 'string' || name === '') return null;
  return {
    id,
    name,
    args: args && typeof args === 'object' && !Array.isArray(args) ? (args as Record<string, unknown>) : {},
    rememberAs: typeof rememberAs === 'string' && rememberAs !== '' ? rememberAs : name,
  };
}

function shown(value: unknown): string {
  if (typeof value === 'string') return value;
  return JSON.stringify(value, null, 2) ?? String(value);
}

function label(key: string): string {
  return LABELS[key] ?? key.replace(/_/g, ' ').replace(/^./, (c) => c.toUpperCase());
}

/**
 * Every argument, the command and the path first. Commands and paths are never shortened: the
 * user approves exactly what runs. Only a long content is cut, and the card says how much more
 * there is.
 */
export function approvalFields(args: Record<string, unknown>): ApprovalField[] {
  const keys = Object.keys(args).sort((a, b) => rank(a) - rank(b));
  return keys
    .filter((k) => args[k] !== undefined && args[k] !== null)
    .map((k) => {
      const value = shown(args[k]);
      if (!CONTENT_FIELDS.has(k)) return { label: label(k), value, block: value.includes('\n') };
      const chars = Array.from(value);
      const rest = chars.length - PREVIEW_LIMIT;
      return {
        label: label(k),
        value: rest > 0 ? `${chars.slice(0, PREVIEW_LIMIT).join('')}\n… ${rest} more characters` : value,
        block: true,
      };
    });
}

function rank(key: string): number {
  if (key === 'command') return 0;
  if (key === 'path') return 1;
  return CONTENT_FIELDS.has(key) ? 3 : 2;
}

/** "mcp__server__tool@hash" or "mcp__server__tool" → {server, tool}; null for other names. */
export function mcpParts(key: string): { server: string; tool: string } | null {
  const m = /^mcp__(.+?)__(.+?)(?:@.*)?$/.exec(key);
  return m ? { server: m[1], tool: m[2] } : null;
}

/** The tool's name as the card's title shows it. */
export function approvalTitle(name: string): string {
  const mcp = mcpParts(name);
  return mcp ? `${mcp.tool} (${mcp.server})` : name;
}

/** What "Always allow" will remember, in the user's words. */
export function rememberText(rememberAs: string): string {
  if (rememberAs.startsWith('execute_command:')) {
    return `"Always allow" covers every "${rememberAs.slice('execute_command:'.length)} …" command.`;
  }
  const mcp = mcpParts(rememberAs);
  if (mcp) return `"Always allow" covers ${mcp.tool} of ${mcp.server} until the server changes what it does.`;
  return `"Always allow" covers every ${rememberAs} call.`;
}

/** A remembered approval as the settings list shows it. */
export function rememberedLabel(key: string): string {
  if (key.startsWith('execute_command:')) return `Commands: ${key.slice('execute_command:'.length)} …`;
  const mcp = mcpParts(key);
  if (mcp) return `${mcp.tool} (${mcp.server})`;
  return key;
}
