import { bridge } from '../bridge';
import { PLAN_TOOL, planFromToolOutput, type PlanStep } from '../lib/agents';
import { parseAttachmentRecords } from '../lib/attachments';
import { parseMessages } from '../lib/history';
import { parseTree, shownPath, siblingPosition, totalUsage, type ConversationTree } from '../lib/tree';
import { chatStore, uiStore } from '../stores';
import type { ChatMessage } from '../stores/chat';

/**
 * The messages to show of a recorded conversation: the branch from the root to the leaf it
 * shows. A run's answer may be several recorded turns (an answer, its tool calls, the answer
 * after them); they show as one message, as they did while streaming, under the id of the
 * first, which is the one a regenerated answer becomes a sibling of. Each message carries its
 * record id, the provider and model that wrote it, its usage (the run's turns added up) and its
 * place among its versions. Tool rows stay in the record only, but for the plan: the run's
 * latest one goes (folded) with its answer.
 */
export function treeMessages(tree: ConversationTree): Omit<ChatMessage, 'id'>[] {
  const out: Omit<ChatMessage, 'id'>[] = [];
  // The answer being gathered: the last message out, while the run's turns continue.
  let answer: Omit<ChatMessage, 'id'> | null = null;
  // A plan made before the run wrote anything waits for the answer that follows it.
  let plan: PlanStep[] | null = null;
  for (const m of shownPath(tree)) {
    if (m.role === 'tool') {
      const steps = m.raw.toolName === PLAN_TOOL ? planFromToolOutput(m.content) : null;
      if (steps && answer) answer.plan = steps;
      else if (steps) plan = steps;
      continue;
    }
    if (m.role === 'assistant' && answer) {
      if (m.content.trim() !== '') answer.content = answer.content === '' ? m.content : `${answer.content}\n\n${m.content}`;
      if (m.usage) {
        const u = answer.usage;
        answer.usage = u ? { inputTokens: u.inputTokens + m.usage.inputTokens, outputTokens: u.outputTokens + m.usage.outputTokens } : m.usage;
      }
      continue;
    }
    const message: Omit<ChatMessage, 'id'> = { role: m.role, content: m.content, timestamp: m.createdAt, recordId: m.id };
    const attachments = parseAttachmentRecords(m.raw.attachments);
    if (attachments.length > 0) message.attachments = attachments;
    if (m.role === 'assistant') {
      if (plan) message.plan = plan;
      if (m.provider !== '') message.provider = m.provider;
      if (m.model !== '') message.model = m.model;
      if (m.usage) message.usage = m.usage;
    }
    const { index, count, ids } = siblingPosition(tree, m);
    if (count > 1) message.branch = { index, count, ids };
    out.push(message);
    answer = m.role === 'assistant' ? message : null;
    plan = null;
  }
  return out;
}

/** Whether history_get answered with the tree (its messages name their parents). */
function isTree(detail: unknown): boolean {
  const list = detail && typeof detail === 'object' ? (detail as { messages?: unknown }).messages : undefined;
  return Array.isArray(list) && list.some((m) => m && typeof m === 'object' && 'parentId' in m);
}

async function show(id: string): Promise<void> {
  const detail = await bridge().invoke('history:get', { id });
  if (isTree(detail)) {
    const tree = parseTree(detail);
    chatStore.replaceConversation(id, treeMessages(tree), totalUsage(tree));
    return;
  }
  const messages = parseMessages(detail).flatMap((m) =>
    m.role === 'tool' ? [] : [{ role: m.role, content: m.content, timestamp: m.createdAt, attachments: m.attachments }],
  );
  chatStore.replaceConversation(id, messages);
}

/**
 * Shows a recorded conversation and continues it: its messages become the conversation the next
 * run is sent with, and the run records into the same entry.
 */
export async function openConversation(id: string): Promise<void> {
  await show(id);
  uiStore.setTab('ask');
  uiStore.setHasInteracted(true);
}

/**
 * Reads the current conversation back from the history once a run ended or a branch changed, so
 * every message carries its record id (for edit, regenerate and the branch arrows), its author
 * and its usage. Nothing happens while an answer streams or when nothing is recorded.
 */
export async function refreshConversation(): Promise<void> {
  const { conversationId, isStreaming } = chatStore.get();
  if (!conversationId || isStreaming) return;
  const detail = await bridge().invoke('history:get', { id: conversationId });
  // The user may have moved on (another conversation, a new run) while the answer travelled.
  const now = chatStore.get();
  if (now.conversationId !== conversationId || now.isStreaming || !isTree(detail)) return;
  const tree = parseTree(detail);
  chatStore.showRecorded(conversationId, treeMessages(tree), totalUsage(tree));
}

/** Leaves the current conversation; the next message starts a new record. */
export function newConversation(): void {
  chatStore.replaceConversation(null, []);
  uiStore.setTab('ask');
  uiStore.setHasInteracted(false);
}
