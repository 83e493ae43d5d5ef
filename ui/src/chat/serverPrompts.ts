import { parseAttachmentRecord, type AttachmentRecord } from '../lib/attachments';
import { errorText } from '../lib/errors';
import { planPromptInsertion, type PromptTurn } from '../lib/serverPrompts';
import type { ChatStore } from '../stores/chat';
import type { DraftStore } from '../stores/draft';
import type { Attacher } from './attachments';

export interface PromptDeps {
  invoke: (channel: string, args?: unknown) => Promise<unknown>;
  chat: Pick<ChatStore, 'addMessages'>;
  draft: Pick<DraftStore, 'setText'>;
  attacher: Pick<Attacher, 'attachData' | 'attachResource'>;
}

// What an earlier turn cannot carry is named in its text, so nothing of the prompt goes unsaid.
function earlierText(turn: PromptTurn, records: readonly AttachmentRecord[]): string {
  const lines = turn.text === '' ? [] : [turn.text];
  if (turn.role === 'assistant') for (const f of turn.files) lines.push(`[${f.name} (${f.mimeType}): an answer carries no files]`);
  for (const link of turn.links) lines.push(`[Resource ${link.name}: ${link.uri}]`);
  // A user's turn of files alone still reads as something in the conversation.
  if (lines.length === 0 && records.length === 0) lines.push('[empty message]');
  return lines.join('\n\n');
}

/**
 * Fetches a server's prompt with its arguments and puts what it answered in place: the earlier
 * turns join the conversation (their files stored first, so a failure inserts nothing), and the
 * user's turn at the end fills the input row, its files and resources as attachment chips.
 * Answers a sentence for the slash note, or null; rejects with the reason it failed.
 */
export async function insertServerPrompt(
  { invoke, chat, draft, attacher }: PromptDeps,
  server: string,
  name: string,
  args: Record<string, string>,
): Promise<string | null> {
  let result: unknown;
  try {
    result = await invoke('mcp:getPrompt', { server, name, arguments: args });
  } catch (e) {
    throw new Error(errorText(e, `The prompt ${name} could not be fetched from ${server}.`));
  }
  const { earlier, draft: turn } = planPromptInsertion(result);
  if (earlier.length === 0 && !turn) throw new Error(`The prompt ${name} of ${server} brought no messages.`);

  const stored: AttachmentRecord[][] = [];
  for (const t of earlier) {
    const records: AttachmentRecord[] = [];
    if (t.role === 'user') {
      for (const file of t.files) {
        let record: AttachmentRecord | null;
        try {
          record = parseAttachmentRecord(await invoke('attachment:add', file));
        } catch (e) {
          throw new Error(`${file.name} of the prompt could not be attached: ${errorText(e, 'the backend refused it')}`);
        }
        if (!record) throw new Error(`${file.name} of the prompt could not be attached.`);
        records.push(record);
      }
    }
    stored.push(records);
  }
  chat.addMessages(
    earlier.map((t, i) => ({ role: t.role, content: earlierText(t, stored[i]), ...(stored[i].length > 0 ? { attachments: stored[i] } : {}) })),
  );

  draft.setText(turn?.text ?? '');
  if (turn) {
    for (const file of turn.files) void attacher.attachData(file.name, file.mimeType, file.dataBase64);
    for (const link of turn.links) void attacher.attachResource(server, link.uri, link.name);
  }
  if (earlier.length === 0) return null;
  const added = earlier.length === 1 ? '1 message' : `${earlier.length} messages`;
  return turn ? `Added ${added} of the prompt to the conversation; yours is in the input.` : `Added ${added} of the prompt to the conversation.`;
}
