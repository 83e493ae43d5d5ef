import { rulesOf, type PermissionRule } from './permissionRules';
import { hasHidden, type Phrase } from './shownText';

/** A narrow rule offered on the card; `index` is its place in the backend's list, the answer's reference. */
export interface RuleChoice {
  index: number;
  rule: PermissionRule;
  label: string;
}

/** What an approval request shows: one labelled line per argument the user must see in full. */
export interface ApprovalRequest {
  id: string;
  name: string;
  args: Record<string, unknown>;
  rememberAs: string;
  /** Narrow rules "Always allow" may save instead of the whole tool, in the backend's order. */
  ruleChoices?: RuleChoice[];
  /** Whether the command can be tried in a sandbox first. */
  canTry?: boolean;
  /** The helper agent that asks, when it is not the conversation's own agent. */
  agentName?: string;
}

export interface ApprovalField {
  /** The argument's name as the model wrote it. */
  name: string;
  /** The tool's own label for an argument it uses; the raw name for any other. */
  label: string;
  value: string;
  /** How many characters of a long content are left out of `value`; 0 when it is whole. */
  more: number;
  /** Multi-line content (a file's new text) is drawn as a block; the rest as single lines. */
  block: boolean;
}

/**
 * The arguments of a call in two groups: those the tool reads, under its labels, and those it
 * does not read ("Other arguments"), under their raw names. A tool the page does not know (a tool
 * server's) has no labels: all its arguments are listed under their raw names.
 */
export interface ApprovalFields {
  used: ApprovalField[];
  other: ApprovalField[];
}

export type ApprovalDecision = 'once' | 'always' | 'deny' | 'trial' | 'apply' | 'discard';

const PREVIEW_LIMIT = 1200;
const CONTENT_FIELDS = new Set(['content', 'text', 'search', 'replace', 'new_text', 'patch', 'diff', 'body', 'message', 'fact', 'prompt']);
const LABELS: Record<string, string> = {
  command: 'Command',
  timeout: 'Time limit (s)',
  path: 'Path',
  pattern: 'Pattern',
  content: 'Content',
  search: 'Find',
  replace: 'Replace with',
  all: 'Every match',
  query: 'Query',
  message: 'Message',
  staged: 'Staged only',
  url: 'Address',
  prompt: 'Prompt',
  text: 'Text',
  app: 'App',
  filter: 'Filter',
  keys: 'Keys',
  title: 'Title',
  body: 'Body',
  fact: 'Fact',
};

/**
 * The arguments each built-in tool reads, in the order the card shows them, and the one its bare
 * element text stands for (`<execute_command>ls</execute_command>` arrives as "_body"). This
 * follows the backend's tool table: an argument missing here would be shown as unused.
 */
const TOOL_ARGS: Record<string, { args: string[]; body?: string }> = {
  read_file: { args: ['path'], body: 'path' },
  write_file: { args: ['path', 'content'] },
  patch_file: { args: ['path', 'search', 'replace', 'all'] },
  list_files: { args: ['path', 'pattern'], body: 'path' },
  search_files: { args: ['query'], body: 'query' },
  execute_command: { args: ['command', 'timeout'], body: 'command' },
  git_status: { args: [] },
  git_commit: { args: ['message'], body: 'message' },
  git_diff: { args: ['staged'] },
  browser_navigate: { args: ['url'], body: 'url' },
  web_search: { args: ['query'], body: 'query' },
  take_screenshot: { args: [] },
  analyze_screen: { args: ['prompt'], body: 'prompt' },
  read_clipboard: { args: [] },
  write_clipboard: { args: ['text'], body: 'text' },
  launch_app: { args: ['app'], body: 'app' },
  get_active_window: { args: [] },
  list_processes: { args: ['filter'], body: 'filter' },
  type_text: { args: ['text'], body: 'text' },
  press_keys: { args: ['keys'], body: 'keys' },
  show_notification: { args: ['title', 'body'], body: 'body' },
  remember_fact: { args: ['fact'], body: 'fact' },
};

/** Reads an `approval_request` payload; anything without an id or a name is not a request. */
export function parseApprovalRequest(payload: Record<string, unknown>): ApprovalRequest | null {
  const { id, name, args, rememberAs, ruleChoices, canTry, agentName, parentAgentId } = payload;
  if (typeof id !== 'string' || id === '' || typeof name !== 'string' || name === '') return null;
  const choices = Array.isArray(ruleChoices)
    ? ruleChoices.flatMap((c: unknown, index) => {
        if (!c || typeof c !== 'object') return [];
        const { rule, label } = c as { rule?: unknown; label?: unknown };
        const [read] = rulesOf([rule]);
        return read && typeof label === 'string' ? [{ index, rule: read, label }] : [];
      })
    : [];
  const request: ApprovalRequest = {
    id,
    name,
    args: args && typeof args === 'object' && !Array.isArray(args) ? (args as Record<string, unknown>) : {},
    rememberAs: typeof rememberAs === 'string' && rememberAs !== '' ? rememberAs : name,
  };
  if (choices.length > 0) request.ruleChoices = choices;
  if (canTry === true) request.canTry = true;
  if (typeof parentAgentId === 'string' && typeof agentName === 'string' && agentName !== '') request.agentName = agentName;
  return request;
}

function shown(value: unknown): string {
  if (typeof value === 'string') return value;
  return JSON.stringify(value, null, 2) ?? String(value);
}

// Commands and paths are never shortened: the user approves exactly what runs. Only a long
// content is cut (and the card says how much more there is); so is any argument the tool does
// not read, which could otherwise fill the card.
function field(name: string, label: string, raw: unknown, cuttable: boolean): ApprovalField {
  const value = shown(raw);
  if (!cuttable) return { name, label, value, more: 0, block: value.includes('\n') };
  const chars = Array.from(value);
  const more = Math.max(0, chars.length - PREVIEW_LIMIT);
  return { name, label, value: more > 0 ? chars.slice(0, PREVIEW_LIMIT).join('') : value, more, block: true };
}

const hasOwn = (o: object, key: string) => Object.prototype.hasOwnProperty.call(o, key);
const present = (v: unknown) => v !== undefined && v !== null;

/** Every argument of a call to `tool`, grouped into those the tool reads and the others. */
export function approvalFields(tool: string, args: Record<string, unknown>): ApprovalFields {
  const names = Object.keys(args).filter((k) => present(args[k]));
  const reads = hasOwn(TOOL_ARGS, tool) ? TOOL_ARGS[tool] : null;
  if (!reads) return { used: names.map((k) => field(k, k, args[k], false)), other: [] };
  const used: ApprovalField[] = [];
  const taken = new Set<string>();
  for (const name of reads.args) {
    // The bare element text counts only where the tool reads it: when its argument is empty.
    const fromBody = name === reads.body && !(present(args[name]) && shown(args[name]) !== '') && present(args._body);
    const key = fromBody ? '_body' : name;
    if (!present(args[key])) continue;
    used.push(field(key, LABELS[name] ?? name, args[key], CONTENT_FIELDS.has(name)));
    taken.add(key);
  }
  const other = names.filter((k) => !taken.has(k)).map((k) => field(k, k, args[k], true));
  return { used, other };
}

/** "mcp__server__tool@hash" or "mcp__server__tool" → {server, tool}; null for other names. */
export function mcpParts(key: string): { server: string; tool: string } | null {
  const m = /^mcp__(.+?)__(.+?)(?:@.*)?$/.exec(key);
  return m ? { server: m[1], tool: m[2] } : null;
}

/** The tool's name as the card's title shows it; a tool server's names are foreign text. */
export function approvalTitle(name: string): Phrase {
  const mcp = mcpParts(name);
  return mcp ? [{ value: mcp.tool }, ' (', { value: mcp.server }, ')'] : [{ value: name }];
}

// What "Always allow" remembers for a command: the program, for simple commands of it only (one
// program with its arguments, nothing chained, piped, redirected or substituted); any other
// command line is remembered as that exact line.
const PROGRAM_KEY = 'execute_command:';
const LINE_KEY = 'execute_command=';

/** What "Always allow" will remember, in the user's words. */
export function rememberText(rememberAs: string): Phrase {
  if (rememberAs.startsWith(PROGRAM_KEY)) {
    const program = { value: rememberAs.slice(PROGRAM_KEY.length) };
    return ['"Always allow" covers simple "', program, '" commands (', program, ' with any arguments; never chained, piped or redirected).'];
  }
  if (rememberAs.startsWith(LINE_KEY)) return ['"Always allow" covers this exact command only.'];
  const mcp = mcpParts(rememberAs);
  if (mcp) return ['"Always allow" covers ', { value: mcp.tool }, ' of ', { value: mcp.server }, ' until the server changes what it does.'];
  return ['"Always allow" covers every ', { value: rememberAs }, ' call.'];
}

/** A remembered approval as the settings list shows it. */
export function rememberedLabel(key: string): Phrase {
  if (key.startsWith(PROGRAM_KEY)) return ['Simple commands: ', { value: key.slice(PROGRAM_KEY.length) }, ' …'];
  if (key.startsWith(LINE_KEY)) return ['Command: ', { value: key.slice(LINE_KEY.length) }];
  const mcp = mcpParts(key);
  if (mcp) return [{ value: mcp.tool }, ' (', { value: mcp.server }, ')'];
  return [{ value: key }];
}

/**
 * The card's warning when an argument holds characters that would not show: they are drawn as
 * their codes on the card, but elsewhere (a terminal, a log) the same text can read differently.
 */
export function hiddenWarning(fields: ApprovalFields, tool: string): string | null {
  const all = [...fields.used, ...fields.other].filter((f) => hasHidden(f.value) || hasHidden(f.name));
  if (all.length === 0 && !hasHidden(tool)) return null;
  const what = all.length === 1 && fields.used.includes(all[0]) ? `The ${all[0].label.toLowerCase()}` : 'This call';
  return `${what} contains hidden characters, shown here as ⟨U+…⟩ codes. Elsewhere they can make it read differently from what runs.`;
}
