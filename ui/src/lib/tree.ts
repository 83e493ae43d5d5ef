/**
 * A recorded conversation as a tree: every edit and every regenerated answer is a sibling of the
 * message it replaces, and the conversation remembers the leaf it shows. The page shows the path
 * from the root to that leaf; a message with siblings shows "‹ 2/3 ›" to switch between them.
 */

export interface Usage {
  inputTokens: number;
  outputTokens: number;
}

export interface TreeMessage {
  id: string;
  parentId: string | null;
  role: 'user' | 'assistant' | 'tool' | 'error';
  content: string;
  provider: string;
  model: string;
  usage: Usage | null;
  createdAt: number;
  /** Members the page does not read here (attachments, a tool's name) travel along. */
  raw: Record<string, unknown>;
}

export interface ConversationTree {
  messages: TreeMessage[];
  leafId: string | null;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.round(v) : null);

export function parseUsage(raw: unknown): Usage | null {
  if (!raw || typeof raw !== 'object') return null;
  const u = raw as Record<string, unknown>;
  const input = count(u.inputTokens);
  const output = count(u.outputTokens);
  if (input === null && output === null) return null;
  return { inputTokens: input ?? 0, outputTokens: output ?? 0 };
}

/** Reads history_get's answer; rows without an id or of unknown roles are left out. */
export function parseTree(result: unknown): ConversationTree {
  const r = result && typeof result === 'object' ? (result as Record<string, unknown>) : {};
  const list = Array.isArray(r.messages) ? r.messages : [];
  const messages = list.flatMap((m): TreeMessage[] => {
    if (!m || typeof m !== 'object') return [];
    const x = m as Record<string, unknown>;
    const id = typeof x.id === 'string' ? x.id : typeof x.id === 'number' ? String(x.id) : '';
    if (id === '') return [];
    if (x.role !== 'user' && x.role !== 'assistant' && x.role !== 'tool' && x.role !== 'error') return [];
    const parent = typeof x.parentId === 'string' ? x.parentId : typeof x.parentId === 'number' ? String(x.parentId) : '';
    return [
      {
        id,
        parentId: parent === '' ? null : parent,
        role: x.role,
        content: str(x.content),
        provider: str(x.provider),
        model: str(x.model),
        usage: parseUsage(x.usage),
        createdAt: typeof x.createdAt === 'number' ? x.createdAt : 0,
        raw: x,
      },
    ];
  });
  const leaf = typeof r.leafId === 'string' ? r.leafId : typeof r.leafId === 'number' ? String(r.leafId) : '';
  return { messages, leafId: leaf === '' ? null : leaf };
}

function byId(tree: ConversationTree): Map<string, TreeMessage> {
  return new Map(tree.messages.map((m) => [m.id, m]));
}

/** The children of a message (or the roots, for null), oldest first. */
export function childrenOf(tree: ConversationTree, parentId: string | null): TreeMessage[] {
  return tree.messages
    .filter((m) => m.parentId === parentId)
    .sort((a, b) => a.createdAt - b.createdAt || Number(a.id) - Number(b.id) || a.id.localeCompare(b.id));
}

/**
 * The messages from the root to the leaf, in order. A leaf that is missing from the tree (or a
 * tree without one) shows the newest branch, so a conversation is never shown empty because of
 * a bad mark; a loop in the parents ends the walk instead of hanging it.
 */
export function shownPath(tree: ConversationTree): TreeMessage[] {
  const index = byId(tree);
  let leaf = tree.leafId !== null ? index.get(tree.leafId) : undefined;
  if (!leaf) {
    const roots = childrenOf(tree, null);
    if (roots.length === 0) return [];
    leaf = newestLeafUnder(tree, roots[roots.length - 1]);
  }
  const path: TreeMessage[] = [];
  const seen = new Set<string>();
  for (let m: TreeMessage | undefined = leaf; m && !seen.has(m.id); m = m.parentId === null ? undefined : index.get(m.parentId)) {
    seen.add(m.id);
    path.push(m);
  }
  return path.reverse();
}

/** The leaf reached from a message by always following its newest child. */
export function newestLeafUnder(tree: ConversationTree, from: TreeMessage): TreeMessage {
  const seen = new Set<string>([from.id]);
  let at = from;
  for (;;) {
    const kids = childrenOf(tree, at.id);
    const next = kids[kids.length - 1];
    if (!next || seen.has(next.id)) return at;
    seen.add(next.id);
    at = next;
  }
}

/** Where a message stands among its siblings: position from 1, and how many there are. */
export function siblingPosition(tree: ConversationTree, message: TreeMessage): { index: number; count: number; ids: string[] } {
  const ids = childrenOf(tree, message.parentId).map((m) => m.id);
  return { index: ids.indexOf(message.id) + 1, count: ids.length, ids };
}

/** The sibling `step` places away (-1 or +1) from a message, or null at either end. */
export function siblingAt(tree: ConversationTree, message: TreeMessage, step: number): TreeMessage | null {
  const siblings = childrenOf(tree, message.parentId);
  const at = siblings.findIndex((m) => m.id === message.id);
  return at < 0 ? null : (siblings[at + step] ?? null);
}

/** The tokens of every answer in the whole tree: what the conversation has cost so far. */
export function totalUsage(tree: ConversationTree): Usage | null {
  const reported = tree.messages.flatMap((m) => (m.usage ? [m.usage] : []));
  if (reported.length === 0) return null;
  return {
    inputTokens: reported.reduce((sum, u) => sum + u.inputTokens, 0),
    outputTokens: reported.reduce((sum, u) => sum + u.outputTokens, 0),
  };
}

/** "1,234 in · 56 out" */
export function usageText(u: Usage): string {
  const n = (x: number) => x.toLocaleString('en-US');
  return `${n(u.inputTokens)} in · ${n(u.outputTokens)} out`;
}
