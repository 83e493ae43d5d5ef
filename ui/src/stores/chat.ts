import { byRequestOrder, type HelperAgent, type PlanStep } from '../lib/agents';
import type { ApprovalRequest } from '../lib/approvals';
import type { AttachmentRecord } from '../lib/attachments';
import { randomId } from '../lib/ids';
import type { TrialResult } from '../lib/trial';
import type { Usage } from '../lib/tree';
import { createStore } from './store';

export interface ChatMessage {
  id: string;
  /** "error" rows tell the user why a run failed; they are never sent back to the model. */
  role: 'user' | 'assistant' | 'error';
  content: string;
  timestamp: number;
  /** The files sent with a user message; a continued conversation sends them again. */
  attachments?: AttachmentRecord[];
  /** The message's id in the recorded conversation, once the page read it back from there. */
  recordId?: string;
  /**
   * Joined the conversation on the page alone (a tool server's prompt brought it): the next
   * message sent records it ahead of itself.
   */
  unrecorded?: boolean;
  /** Who wrote an answer, and what it cost where the provider said. */
  provider?: string;
  model?: string;
  usage?: Usage;
  /** Where the message stands among its versions (edits, regenerated answers), when it has several. */
  branch?: { index: number; count: number; ids: string[] };
  /** The latest plan of the run that wrote this answer, shown folded above it. */
  plan?: PlanStep[];
}

export type ToolStatus = 'running' | 'success' | 'error';

export interface ToolCall {
  id: string;
  name: string;
  args: Record<string, unknown>;
  status: ToolStatus;
  output?: string;
  durationMs?: number;
}

/** A tool call the agent waits on; `error` holds the backend's refusal of an answer. */
export interface PendingApproval extends ApprovalRequest {
  error?: string;
  answering?: boolean;
  /** "Try in a sandbox" was chosen and the trial is running. */
  trying?: boolean;
  /** The trial ran: the card shows what it would change and asks to apply or discard. */
  trial?: TrialResult;
}

export interface ChatState {
  messages: ChatMessage[];
  activeToolCalls: ToolCall[];
  pendingApprovals: PendingApproval[];
  isStreaming: boolean;
  isThinking: boolean;
  currentThinking: string;
  currentStreamText: string;
  provider: string;
  /**
   * The model picked near the input for the next messages, or null for the one chosen for the
   * provider in the settings.
   */
  pickedModel: string | null;
  mode: string;
  /** The recorded conversation this one continues, once the backend named it. */
  conversationId: string | null;
  /** The tokens of every answer of the recorded conversation, where the providers said. */
  usageTotal: Usage | null;
  /** The current run's latest plan, and the helper agents it started, until the next run. */
  plan: PlanStep[] | null;
  helpers: HelperAgent[];
}

export function createChatStore() {
  const store = createStore<ChatState>({
    messages: [],
    activeToolCalls: [],
    pendingApprovals: [],
    isStreaming: false,
    isThinking: false,
    currentThinking: '',
    currentStreamText: '',
    provider: 'zarn-auto',
    pickedModel: null,
    mode: 'desk',
    conversationId: null,
    usageTotal: null,
    plan: null,
    helpers: [],
  });
  const state = store.get;
  return {
    get: store.get,
    subscribe: store.subscribe,
    addUserMessage(text: string, attachments: readonly AttachmentRecord[] = []): string {
      const message: ChatMessage = { id: randomId(), role: 'user', content: text, timestamp: Date.now() };
      if (attachments.length > 0) message.attachments = [...attachments];
      store.merge({ messages: [...state().messages, message] });
      return message.id;
    },
    /**
     * Messages that join the conversation without a run (a tool server's prompt brings them):
     * the next message sent carries them to the model like any earlier ones, and records them.
     */
    addMessages(list: readonly Pick<ChatMessage, 'role' | 'content' | 'attachments'>[]) {
      const added = list.map((m): ChatMessage => ({ ...m, id: randomId(), timestamp: Date.now(), unrecorded: true }));
      if (added.length > 0) store.merge({ messages: [...state().messages, ...added] });
    },
    /** Whether these messages still wait to be recorded with the next message sent. */
    setUnrecorded(ids: readonly string[], unrecorded: boolean) {
      if (ids.length === 0) return;
      const which = new Set(ids);
      store.merge({
        messages: state().messages.map((m) => {
          if (!which.has(m.id)) return m;
          const changed = { ...m };
          if (unrecorded) changed.unrecorded = true;
          else delete changed.unrecorded;
          return changed;
        }),
      });
    },
    removeMessage(id: string) {
      store.merge({ messages: state().messages.filter((m) => m.id !== id) });
    },
    addErrorMessage(text: string) {
      const message: ChatMessage = { id: randomId(), role: 'error', content: text, timestamp: Date.now() };
      store.merge({ messages: [...state().messages, message] });
    },
    startAssistantMessage(): string {
      const message: ChatMessage = { id: randomId(), role: 'assistant', content: '', timestamp: Date.now() };
      store.merge({ messages: [...state().messages, message], isStreaming: true, currentStreamText: '' });
      return message.id;
    },
    appendToMessage(id: string, text: string) {
      store.merge({
        messages: state().messages.map((m) => (m.id === id ? { ...m, content: m.content + text } : m)),
        currentStreamText: state().currentStreamText + text,
      });
    },
    finalizeMessage(_id: string) {
      store.merge({ isStreaming: false, isThinking: false, currentThinking: '', currentStreamText: '' });
    },
    setThinking(text: string) {
      store.merge({ currentThinking: text, isThinking: text !== '' });
    },
    addToolCall(call: ToolCall) {
      store.merge({ activeToolCalls: [...state().activeToolCalls, call] });
    },
    updateToolCall(id: string, changes: Partial<ToolCall>) {
      store.merge({ activeToolCalls: state().activeToolCalls.map((c) => (c.id === id ? { ...c, ...changes } : c)) });
    },
    /** A new run begins: the last one's cards, plan and helpers go. */
    clearToolCalls() {
      store.merge({ activeToolCalls: [], plan: null, helpers: [] });
    },
    setPlan(plan: PlanStep[], messageId: string | null) {
      store.merge({
        plan,
        messages: messageId === null ? state().messages : state().messages.map((m) => (m.id === messageId ? { ...m, plan } : m)),
      });
    },
    addHelper(helper: HelperAgent) {
      store.merge({ helpers: [...state().helpers.filter((h) => h.id !== helper.id), helper].sort(byRequestOrder) });
    },
    updateHelper(id: string, change: (helper: HelperAgent) => HelperAgent) {
      store.merge({ helpers: state().helpers.map((h) => (h.id === id ? change(h) : h)) });
    },
    addApproval(request: ApprovalRequest) {
      if (state().pendingApprovals.some((a) => a.id === request.id)) return;
      store.merge({ pendingApprovals: [...state().pendingApprovals, request] });
    },
    updateApproval(id: string, changes: Partial<PendingApproval>) {
      store.merge({ pendingApprovals: state().pendingApprovals.map((a) => (a.id === id ? { ...a, ...changes } : a)) });
    },
    removeApproval(id: string) {
      store.merge({ pendingApprovals: state().pendingApprovals.filter((a) => a.id !== id) });
    },
    clearApprovals() {
      if (state().pendingApprovals.length > 0) store.merge({ pendingApprovals: [] });
    },
    setConversationId(conversationId: string | null) {
      store.merge({ conversationId });
    },
    /**
     * Shows a recorded conversation (or, with no messages, an empty one) in place of the current.
     * Messages read back with their record ids keep them as their own ids.
     */
    replaceConversation(
      conversationId: string | null,
      messages: Omit<ChatMessage, 'id'>[],
      usageTotal: Usage | null = null,
    ) {
      store.merge({
        conversationId,
        usageTotal,
        messages: messages.map((m) => ({ ...m, id: m.recordId ?? randomId() })),
        activeToolCalls: [],
        plan: null,
        helpers: [],
        pendingApprovals: [],
        isStreaming: false,
        isThinking: false,
        currentThinking: '',
        currentStreamText: '',
      });
    },
    /**
     * The same conversation read back from the history: its messages with their record ids. The
     * run's tool cards stay listed, as they do until the next message. Messages that wait to be
     * recorded with the next one stay after them: the history does not hold them yet.
     */
    showRecorded(conversationId: string, messages: Omit<ChatMessage, 'id'>[], usageTotal: Usage | null) {
      const waiting = state().messages.filter((m) => m.unrecorded);
      store.merge({ conversationId, usageTotal, messages: [...messages.map((m) => ({ ...m, id: m.recordId ?? randomId() })), ...waiting] });
    },
    /**
     * Puts a new version in place of a message and everything after it: the messages before
     * `id` stay, `insert` follows, then whatever arrived since `before` was taken (the new run's
     * answer may start streaming before the backend's reply to the change came back).
     */
    replaceFrom(id: string, before: readonly ChatMessage[], insert: Omit<ChatMessage, 'id'>[] = []) {
      const current = state().messages;
      const at = current.findIndex((m) => m.id === id);
      if (at < 0) return;
      const known = new Set(before.map((m) => m.id));
      store.merge({
        messages: [...current.slice(0, at), ...insert.map((m) => ({ ...m, id: randomId() })), ...current.filter((m) => !known.has(m.id))],
      });
    },
    /** The settings' provider became the default: a model picked for another one no longer applies. */
    setProvider(provider: string) {
      store.merge({ provider, pickedModel: null });
    },
    /** The provider and model the next message goes to; a null model keeps the settings' choice. */
    pickModel(provider: string, pickedModel: string | null) {
      store.merge({ provider, pickedModel });
    },
    setMode(mode: string) {
      store.merge({ mode });
    },
  };
}
export type ChatStore = ReturnType<typeof createChatStore>;
