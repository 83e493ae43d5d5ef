// Questions a tool server puts to the user while it works: values to fill in (elicitation) and
// leave to ask the model for an answer of its own (sampling). Each waits on a card until the
// user answers or the server withdraws it.

import { formFields, type FormField } from './elicitation';

export interface ElicitationRequest {
  kind: 'elicitation';
  id: string;
  server: string;
  message: string;
  fields: FormField[];
}

export type SamplingContent =
  | { type: 'text'; text: string }
  /** A picture or a recording; its data may be left out, and then only its type shows. */
  | { type: 'image' | 'audio'; mimeType: string; data: string | null }
  /** Anything else the page does not show, named by its type. */
  | { type: 'other'; what: string };

export interface SamplingMessage {
  role: 'user' | 'assistant';
  content: SamplingContent[];
}

export interface SamplingRequest {
  kind: 'sampling';
  id: string;
  server: string;
  messages: SamplingMessage[];
  systemPrompt: string | null;
  maxTokens: number | null;
  /** What would answer if the user allows it. */
  provider: string;
  model: string;
}

export type ServerRequest = ElicitationRequest | SamplingRequest;

export type ServerAnswer = 'accept' | 'decline' | 'cancel';

const record = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

function head(value: unknown): { id: string; server: string } | null {
  const v = record(value);
  if (!v || typeof v.id !== 'string' || v.id === '' || typeof v.server !== 'string' || v.server === '') return null;
  return { id: v.id, server: v.server };
}

/** An "mcp:elicitation" event; null for one without an id or a server. */
export function readElicitation(value: unknown): ElicitationRequest | null {
  const h = head(value);
  if (!h) return null;
  const v = record(value)!;
  return { kind: 'elicitation', ...h, message: text(v.message), fields: formFields(v.schema) };
}

function readContent(value: unknown): SamplingContent {
  const c = record(value) ?? {};
  if (c.type === 'text') return { type: 'text', text: text(c.text) };
  if (c.type === 'image' || c.type === 'audio') {
    return { type: c.type, mimeType: text(c.mimeType), data: typeof c.data === 'string' && c.data !== '' ? c.data : null };
  }
  return { type: 'other', what: typeof c.type === 'string' && c.type !== '' ? c.type : 'unknown' };
}

/** An "mcp:sampling" event; null for one without an id or a server. */
export function readSampling(value: unknown): SamplingRequest | null {
  const h = head(value);
  if (!h) return null;
  const v = record(value)!;
  const messages = (Array.isArray(v.messages) ? v.messages : []).map(record).flatMap((m): SamplingMessage[] => {
    if (!m) return [];
    const blocks = Array.isArray(m.content) ? m.content : [m.content];
    return [{ role: m.role === 'assistant' ? 'assistant' : 'user', content: blocks.map(readContent) }];
  });
  const maxTokens = typeof v.maxTokens === 'number' && Number.isFinite(v.maxTokens) ? v.maxTokens : null;
  return {
    kind: 'sampling',
    ...h,
    messages,
    systemPrompt: typeof v.systemPrompt === 'string' && v.systemPrompt !== '' ? v.systemPrompt : null,
    maxTokens,
    provider: text(v.provider),
    model: text(v.model),
  };
}

// A long message shows its beginning; the rest unfolds on asking.
export const FOLD_AT = 600;

/** A text cut for showing folded: its start and whether anything was left out. */
export function folded(value: string, limit = FOLD_AT): { start: string; more: boolean } {
  const chars = Array.from(value);
  return chars.length <= limit ? { start: value, more: false } : { start: chars.slice(0, limit).join(''), more: true };
}
