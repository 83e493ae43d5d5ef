/**
 * The slash menu: "/" at the start of the input row offers the page's own commands, every saved
 * workflow (choosing one puts its prompt into the input) and prompts that other sources add
 * later (tool servers). This file holds the menu's data and filtering; the input row draws it.
 */

import type { ServerPrompt } from './serverPrompts';

export type SlashAction = 'new' | 'model' | 'mode' | 'export' | 'history';

export type SlashItem =
  | { kind: 'command'; name: string; description: string; action: SlashAction }
  /** Inserts `prompt` into the input; `source` says where it came from ("workflow", a server's name). */
  | { kind: 'prompt'; name: string; description: string; prompt: string; source: string }
  /** A tool server's prompt, named "<server>:<prompt>"; it is fetched from the server when chosen. */
  | { kind: 'server-prompt'; name: string; description: string; server: string; prompt: ServerPrompt };

export const SLASH_COMMANDS: readonly SlashItem[] = [
  { kind: 'command', name: 'new', description: 'Start a new conversation', action: 'new' },
  { kind: 'command', name: 'model', description: 'Choose the model for the next message', action: 'model' },
  { kind: 'command', name: 'mode', description: 'Switch the assistant mode', action: 'mode' },
  { kind: 'command', name: 'export', description: 'Export this conversation as Markdown', action: 'export' },
  { kind: 'command', name: 'history', description: 'Open the conversation history', action: 'history' },
];

// Menus longer than this only get in the way; typing narrows them.
export const SLASH_MAX_ITEMS = 8;

/**
 * What the user typed after "/", or null when the menu does not apply: the text must begin with
 * "/" and stay on one line (a second line means the user is writing a message that happens to
 * start with a slash).
 */
export function slashQuery(text: string): string | null {
  if (!text.startsWith('/') || text.includes('\n')) return null;
  return text.slice(1);
}

/** Saved workflows as menu entries: only those with a name and a prompt to insert. */
export function workflowItems(workflows: readonly { name?: unknown; prompt?: unknown }[]): SlashItem[] {
  return workflows.flatMap((w) => {
    const name = typeof w.name === 'string' ? w.name.trim().replace(/\s+/g, ' ') : '';
    const prompt = typeof w.prompt === 'string' ? w.prompt : '';
    if (name === '' || prompt.trim() === '') return [];
    return [{ kind: 'prompt' as const, name, description: 'Workflow', prompt, source: 'workflow' }];
  });
}

/** The prompts of tool servers as menu entries, "/<server>:<prompt>", described by the prompt. */
export function serverPromptItems(listings: readonly { server: string; prompts: readonly ServerPrompt[] }[]): SlashItem[] {
  return listings.flatMap(({ server, prompts }) =>
    prompts.map((prompt) => ({
      kind: 'server-prompt' as const,
      name: `${server}:${prompt.name}`,
      description: prompt.description ?? prompt.title ?? `Prompt of ${server}`,
      server,
      prompt,
    })),
  );
}

/**
 * The entries matching a query: a name equal to it first (so "/mode" and Enter runs /mode, not
 * /model), then names that start with it, then names that contain it, each group in the order
 * given; case does not matter. An empty query lists everything.
 */
export function filterSlashItems(items: readonly SlashItem[], query: string, max = SLASH_MAX_ITEMS): SlashItem[] {
  const q = query.trim().toLowerCase();
  const exact: SlashItem[] = [];
  const starts: SlashItem[] = [];
  const contains: SlashItem[] = [];
  for (const item of items) {
    const name = item.name.toLowerCase();
    if (name === q) exact.push(item);
    else if (name.startsWith(q)) starts.push(item);
    else if (name.includes(q)) contains.push(item);
  }
  return [...exact, ...starts, ...contains].slice(0, max);
}

/** The next highlighted row when moving by `step` through `count` rows; it wraps around. */
export function moveHighlight(current: number, step: number, count: number): number {
  if (count <= 0) return 0;
  return (((current + step) % count) + count) % count;
}
