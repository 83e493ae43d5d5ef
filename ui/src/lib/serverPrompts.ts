// A tool server's prompts: ready-made messages, sometimes with arguments the user fills in, that
// the slash menu offers as "/<server>:<prompt>". What a prompt answers is split into the
// conversation before the user's turn and the turn itself, which goes into the input row.

export interface PromptArgument {
  name: string;
  title: string | null;
  description: string | null;
  required: boolean;
}

export interface ServerPrompt {
  name: string;
  title: string | null;
  description: string | null;
  arguments: PromptArgument[];
}

const record = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const optionalText = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const named = (v: Record<string, unknown> | null): v is Record<string, unknown> & { name: string } =>
  v !== null && typeof v.name === 'string' && v.name !== '';

/** The answer of "mcp:listPrompts"; entries without a name are left out. */
export function readPromptListing(value: unknown): ServerPrompt[] {
  const prompts = record(value)?.prompts;
  return (Array.isArray(prompts) ? prompts : [])
    .map(record)
    .filter(named)
    .map((p) => ({
      name: p.name,
      title: optionalText(p.title),
      description: optionalText(p.description),
      arguments: (Array.isArray(p.arguments) ? p.arguments : [])
        .map(record)
        .filter(named)
        .map((a) => ({ name: a.name, title: optionalText(a.title), description: optionalText(a.description), required: a.required === true })),
    }));
}

/** A file a prompt's message carries, as "attachment:add" takes it. */
export interface PromptFile {
  name: string;
  mimeType: string;
  dataBase64: string;
}

/** One turn of what a prompt answered, ready for the page. */
export interface PromptTurn {
  role: 'user' | 'assistant';
  text: string;
  files: PromptFile[];
  /** Resources the message names by address; the page attaches them through the server. */
  links: { uri: string; name: string }[];
}

export interface PromptInsertion {
  /** The turns before the user's own: they join the conversation as they are. */
  earlier: PromptTurn[];
  /** The user's turn at the end, for the input row; null when the prompt ends with an answer. */
  draft: PromptTurn | null;
}

// UTF-8 text as base64, for a resource that arrived as text but is attached as a file.
function textToBase64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** A file name for a resource: the last piece of its address, or a plain word for its kind. */
export function nameFromUri(uri: string, fallback: string): string {
  const path = uri.replace(/[?#].*$/, '');
  const last = path.slice(path.lastIndexOf('/') + 1);
  try {
    const decoded = decodeURIComponent(last);
    return decoded.trim() === '' ? fallback : decoded;
  } catch {
    return last === '' ? fallback : last;
  }
}

const EXTENSIONS: Record<string, string> = { 'image/png': 'png', 'image/jpeg': 'jpg', 'image/gif': 'gif', 'image/webp': 'webp', 'audio/wav': 'wav', 'audio/mpeg': 'mp3' };

/**
 * Adds one content block of a prompt message to its turn; a block the page cannot read is named
 * in the text. Files without a name of their own are numbered per kind ("Image 2.png").
 */
function addContent(turn: PromptTurn, content: Record<string, unknown>, counts: Map<string, number>) {
  const next = (kind: string) => {
    const n = (counts.get(kind) ?? 0) + 1;
    counts.set(kind, n);
    return `${kind} ${n}`;
  };
  const type = content.type;
  const addText = (text: string) => {
    turn.text = turn.text === '' ? text : `${turn.text}\n\n${text}`;
  };
  if (type === 'text' && typeof content.text === 'string') {
    addText(content.text);
  } else if ((type === 'image' || type === 'audio') && typeof content.data === 'string') {
    const mimeType = optionalText(content.mimeType) ?? (type === 'image' ? 'image/png' : 'audio/wav');
    const ext = EXTENSIONS[mimeType] ?? mimeType.slice(mimeType.indexOf('/') + 1);
    turn.files.push({ name: `${next(type === 'image' ? 'Image' : 'Audio')}.${ext}`, mimeType, dataBase64: content.data });
  } else if (type === 'resource' && record(content.resource)) {
    const resource = record(content.resource)!;
    const uri = typeof resource.uri === 'string' ? resource.uri : '';
    const name = nameFromUri(uri, '') || next('Resource');
    if (typeof resource.text === 'string') {
      turn.files.push({ name, mimeType: optionalText(resource.mimeType) ?? 'text/plain', dataBase64: textToBase64(resource.text) });
    } else if (typeof resource.blob === 'string') {
      turn.files.push({ name, mimeType: optionalText(resource.mimeType) ?? 'application/octet-stream', dataBase64: resource.blob });
    } else {
      addText(`[${name}: a resource without contents]`);
    }
  } else if (type === 'resource_link' && typeof content.uri === 'string' && content.uri !== '') {
    turn.links.push({ uri: content.uri, name: optionalText(content.name) ?? nameFromUri(content.uri, content.uri) });
  } else {
    addText(`[content of type ${typeof type === 'string' ? type : 'unknown'} that cannot be shown]`);
  }
}

/**
 * What a prompt answered ("mcp:getPrompt"), in the page's terms. Consecutive messages of one
 * role make one turn. The user's turn at the end goes into the input row, to be read and sent;
 * everything before it joins the conversation, so the next run carries it. A prompt that ends
 * with the assistant's words leaves the input row as it is.
 */
export function planPromptInsertion(value: unknown): PromptInsertion {
  const messages = record(value)?.messages;
  const turns: PromptTurn[] = [];
  const counts = new Map<string, number>();
  for (const raw of Array.isArray(messages) ? messages : []) {
    const m = record(raw);
    if (!m || (m.role !== 'user' && m.role !== 'assistant')) continue;
    const blocks = Array.isArray(m.content) ? m.content : [m.content];
    let turn = turns.at(-1);
    if (!turn || turn.role !== m.role) {
      turn = { role: m.role, text: '', files: [], links: [] };
      turns.push(turn);
    }
    for (const block of blocks) {
      const content = record(block);
      if (content) addContent(turn, content, counts);
    }
  }
  const last = turns.at(-1);
  if (last?.role === 'user') return { earlier: turns.slice(0, -1), draft: last };
  return { earlier: turns, draft: null };
}
