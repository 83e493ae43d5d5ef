import { bridge } from '../bridge';
import { parseMessages } from '../lib/history';
import { chatStore, uiStore } from '../stores';

/**
 * Shows a recorded conversation and continues it: its messages become the conversation the next
 * run is sent with, and the run records into the same entry. Tool rows stay in the record only;
 * the conversation shows what was said.
 */
export async function openConversation(id: string): Promise<void> {
  const detail = await bridge().invoke('history:get', { id });
  const messages = parseMessages(detail).flatMap((m) =>
    m.role === 'tool' ? [] : [{ role: m.role, content: m.content, timestamp: m.createdAt, attachments: m.attachments }],
  );
  chatStore.replaceConversation(id, messages);
  uiStore.setTab('ask');
  uiStore.setHasInteracted(true);
}

/** Leaves the current conversation; the next message starts a new record. */
export function newConversation(): void {
  chatStore.replaceConversation(null, []);
  uiStore.setTab('ask');
  uiStore.setHasInteracted(false);
}
