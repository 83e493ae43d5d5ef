import { endState, helperFromStart, parsePlanSteps, SPAWN_TOOL } from '../lib/agents';
import { parseApprovalRequest, type ApprovalDecision } from '../lib/approvals';
import type { AttachmentRecord } from '../lib/attachments';
import { errorText } from '../lib/errors';
import { modelFor } from '../lib/models';
import { toolCallId } from '../lib/ids';
import { parseTrialResult } from '../lib/trial';
import type { ChatMessage, ChatStore, ToolCall } from '../stores/chat';
import type { DraftStore } from '../stores/draft';
import type { SettingsState } from '../stores/settings';
import type { SpeechOutput } from '../voice/types';
import type { EmotionDriver } from './emotions';

export const HISTORY_LIMIT = 20;
export const FALLBACK_ERROR = 'Something went wrong and Zarn could not answer.';

/**
 * How a message came to be: one the user spoke is answered in the voice mode, aloud. Attachments
 * travel with it (by id; the backend holds their bytes).
 */
export interface SendOptions {
  spoken?: boolean;
  attachments?: readonly AttachmentRecord[];
}

export interface ChatControllerDeps {
  invoke: (channel: string, args?: unknown) => Promise<unknown>;
  chat: ChatStore;
  /** Where a message the model could not take goes back to, so the user can send it elsewhere. */
  draft: Pick<DraftStore, 'restore'>;
  emotions: EmotionDriver;
  settings: () => Pick<SettingsState, 'voiceEnabled' | 'ttsProvider' | 'elevenlabsVoiceId' | 'providerModels'>;
  speech: SpeechOutput;
}

function text(payload: Record<string, unknown>, key: string): string {
  const value = payload[key];
  return typeof value === 'string' ? value : '';
}

const ids = (records: readonly AttachmentRecord[] | undefined) => (records ?? []).map((r) => r.id);

function toolArgs(payload: Record<string, unknown>): Record<string, unknown> {
  return payload.args && typeof payload.args === 'object' ? (payload.args as Record<string, unknown>) : {};
}

/** The outcome of a "tool_result" event for the call it finishes. */
function toolOutcome(payload: Record<string, unknown>): Partial<ToolCall> {
  return {
    status: payload.success === true ? 'success' : 'error',
    output: text(payload, 'output'),
    durationMs: typeof payload.durationMs === 'number' ? payload.durationMs : undefined,
  };
}

/**
 * An event of a helper agent (it names its parent): it places the helper, its tool cards and its
 * approvals; its words, emotions and end are its own and never the conversation's.
 */
function handleHelperEvent(chat: ChatStore, type: unknown, payload: Record<string, unknown>) {
  const id = text(payload, 'agentId');
  switch (type) {
    case 'subagent_start': {
      // The parent's spawn_agents call that is waiting: the helper belongs on its card.
      const spawn = [...chat.get().activeToolCalls].reverse().find((c) => c.name === SPAWN_TOOL && c.status === 'running');
      const helper = helperFromStart(payload, Date.now(), spawn?.id);
      if (helper) chat.addHelper(helper);
      break;
    }
    case 'subagent_end': {
      const error = text(payload, 'error');
      chat.updateHelper(id, (h) => ({ ...h, state: endState(payload), endedAt: Date.now(), ...(error ? { error } : {}) }));
      break;
    }
    case 'tool_call': {
      const name = text(payload, 'name');
      const call: ToolCall = { id: toolCallId(name), name, args: toolArgs(payload), status: 'running' };
      chat.updateHelper(id, (h) => ({ ...h, calls: [...h.calls, call] }));
      break;
    }
    case 'tool_result': {
      const name = text(payload, 'name');
      chat.updateHelper(id, (h) => {
        const call = h.calls.find((c) => c.name === name && c.status === 'running');
        return call ? { ...h, calls: h.calls.map((c) => (c === call ? { ...c, ...toolOutcome(payload) } : c)) } : h;
      });
      break;
    }
    case 'approval_request': {
      const request = parseApprovalRequest(payload);
      if (request) chat.addApproval(request);
      break;
    }
    default:
      break;
  }
}

export function createChatController({ invoke, chat, draft, emotions, settings, speech }: ChatControllerDeps) {
  // The assistant message that is being streamed, if any.
  let streamingId: string | null = null;
  // The newest message sent and not yet answered in full: the model may refuse its pictures.
  // `ahead` are the turns recorded ahead of it, which the backend takes back with it.
  let unanswered: { id: string; text: string; attachments: readonly AttachmentRecord[]; ahead: string[] } | null = null;

  function closeStream() {
    if (streamingId === null) return;
    chat.finalizeMessage(streamingId);
    streamingId = null;
  }

  /**
   * The model cannot see pictures: the message and its attachments go back into the input, so
   * the user can choose another model and send them again. Its bubble goes too, unless an answer
   * already follows it.
   */
  function putBackRefused() {
    const refused = unanswered;
    unanswered = null;
    if (!refused) return;
    const messages = chat.get().messages;
    if (messages.at(-1)?.id === refused.id) {
      chat.removeMessage(refused.id);
      chat.setUnrecorded(refused.ahead, true);
    }
    draft.restore(refused.text, refused.attachments);
  }

  return {
    sendMessage(message: string, options: SendOptions = {}) {
      const attachments = options.attachments ?? [];
      // A message may be only attachments; nothing at all is not a message.
      if (message.trim() === '' && attachments.length === 0) return;
      streamingId = null;
      chat.clearToolCalls();
      const { messages, provider, pickedModel, conversationId } = chat.get();
      // The backend only speaks the answers of runs in the voice mode (short answers meant to be
      // heard); a typed message keeps the conversation's mode.
      const mode = options.spoken ? 'voice' : chat.get().mode;
      // The model picked near the input, else the one chosen for this provider in the settings,
      // else "auto" for the provider's default.
      const model = pickedModel ?? modelFor(provider, settings().providerModels);
      // The conversation as it stood before this message; the message itself travels apart.
      // Error rows are the page's own notes to the user, not part of what the model said.
      // Earlier attachments go by id, so the model sees them again as part of their turn.
      const turn = ({ role, content, attachments: sent }: ChatMessage) =>
        sent?.length ? { role, content, attachments: ids(sent) } : { role, content };
      const existingMessages = messages
        .filter((m) => m.role !== 'error')
        .slice(-HISTORY_LIMIT)
        .map(turn);
      // Turns a tool server's prompt added since the conversation was recorded: the backend
      // records them ahead of this message (all of them, even beyond what the model is given).
      const ahead = messages.filter((m) => m.unrecorded && m.role !== 'error');
      const priorTurns = ahead.map(turn);
      chat.setUnrecorded(
        ahead.map((m) => m.id),
        false,
      );
      const id = chat.addUserMessage(message, attachments);
      unanswered = { id, text: message, attachments, ahead: ahead.map((m) => m.id) };
      emotions.userSent();
      // A conversation opened from the history goes on being recorded into the same entry.
      const args = {
        message,
        provider,
        model,
        mode,
        existingMessages,
        ...(priorTurns.length > 0 ? { priorTurns } : {}),
        ...(attachments.length > 0 ? { attachments: ids(attachments) } : {}),
        ...(conversationId ? { conversationId } : {}),
      };
      invoke('agent:start', args).catch(() => {
        // Not shown: the message stays and the emotion stays "thinking". Nothing was recorded,
        // so the prompt's turns go with the next message instead.
        chat.setUnrecorded(
          ahead.map((m) => m.id),
          true,
        );
      });
    },

    /**
     * Answers again the user's message that an answer replied to, as a new version beside the
     * earlier one: the shown answer (and all after it) gives way to the new one as it streams.
     * `choice` picks another provider and model; without it the backend keeps the answer's own.
     */
    regenerate(answerId: string, choice?: { provider: string; model: string }): Promise<void> {
      const { conversationId, messages, isStreaming } = chat.get();
      const answer = messages.find((m) => m.id === answerId);
      if (!conversationId || !answer?.recordId || isStreaming) return Promise.resolve();
      streamingId = null;
      unanswered = null;
      chat.clearToolCalls();
      emotions.userSent();
      return invoke('agent:regenerate', { conversationId, messageId: answer.recordId, ...(choice ?? {}) }).then(
        () => chat.replaceFrom(answerId, messages),
        (e) => {
          emotions.agentDone();
          throw new Error(errorText(e, 'The answer could not be regenerated.'));
        },
      );
    },

    /**
     * Records an edited version of a user message beside the earlier one. "Save and regenerate"
     * shows it in place of the old message and answers it; "Save" only records the text (the
     * page reads the conversation back afterwards). Rejects with the backend's reason, and then
     * changes nothing on the page.
     */
    editMessage(messageId: string, text: string, mode: 'save' | 'regenerate'): Promise<void> {
      const { conversationId, messages, isStreaming } = chat.get();
      const message = messages.find((m) => m.id === messageId);
      if (!conversationId || !message?.recordId || isStreaming) return Promise.resolve();
      const regenerate = mode === 'regenerate';
      if (regenerate) {
        streamingId = null;
        unanswered = null;
        chat.clearToolCalls();
        emotions.userSent();
      }
      return invoke('history:editMessage', { conversationId, messageId: message.recordId, text, regenerate }).then(
        () => {
          if (!regenerate) return;
          const edited: Omit<ChatMessage, 'id'> = { role: 'user', content: text, timestamp: Date.now() };
          if (message.attachments?.length) edited.attachments = message.attachments;
          chat.replaceFrom(messageId, messages, [edited]);
        },
        (e) => {
          if (regenerate) emotions.agentDone();
          throw new Error(errorText(e, 'The message could not be changed.'));
        },
      );
    },

    /** Shows another version of a message (and the conversation that follows it). */
    switchBranch(siblingRecordId: string): Promise<void> {
      const { conversationId, isStreaming } = chat.get();
      if (!conversationId || isStreaming) return Promise.resolve();
      return invoke('history:setLeaf', { conversationId, messageId: siblingRecordId }).then(
        () => undefined,
        (e) => {
          throw new Error(errorText(e, 'That version could not be shown.'));
        },
      );
    },

    /** Answers a waiting tool call; a refusal (unknown or already answered id) shows on its card. */
    answerApproval(id: string, decision: ApprovalDecision, ruleChoice?: number): Promise<void> {
      const pending = chat.get().pendingApprovals.find((a) => a.id === id);
      if (!pending || pending.answering) return Promise.resolve();
      chat.updateApproval(id, { answering: true, error: undefined });
      const args = ruleChoice === undefined ? { id, decision } : { id, decision, ruleChoice };
      return invoke('agent:approve', args).then(
        // A trial keeps its card, which shows the trial running and then what it would change.
        () => (decision === 'trial' ? chat.updateApproval(id, { answering: false, trying: true }) : chat.removeApproval(id)),
        (e) => chat.updateApproval(id, { answering: false, error: errorText(e, 'The answer did not reach the agent.') }),
      );
    },

    /** Resolves once the backend took the stop (a refusal is not shown; it resolves too). */
    stop(): Promise<void> {
      return invoke('agent:stop').then(
        () => {
          unanswered = null;
          emotions.stopped();
          closeStream();
          chat.clearApprovals();
        },
        () => {
          // Not shown either; the streamed message and the emotion stay as they were.
        },
      );
    },

    /**
     * "agent:plan": the run's latest plan, shown at the top of the Running tab and folded above
     * the answer it belongs to (which starts here if the run has written nothing yet); a
     * helper's plan goes with the helper.
     */
    handlePlan(raw: unknown) {
      const payload = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
      const steps = parsePlanSteps(payload.steps);
      if (!steps) return;
      if (typeof payload.parentAgentId === 'string') {
        chat.updateHelper(text(payload, 'agentId'), (h) => ({ ...h, plan: steps }));
        return;
      }
      if (streamingId === null) streamingId = chat.startAssistantMessage();
      chat.setPlan(steps, streamingId);
    },

    handleEvent(event: unknown) {
      if (!event || typeof event !== 'object') return;
      const { type, payload: raw } = event as { type?: unknown; payload?: unknown };
      const payload = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
      if (typeof payload.parentAgentId === 'string') {
        handleHelperEvent(chat, type, payload);
        return;
      }
      switch (type) {
        case 'stream_chunk': {
          if (streamingId === null) streamingId = chat.startAssistantMessage();
          chat.appendToMessage(streamingId, text(payload, 'text'));
          break;
        }
        case 'thinking':
          chat.setThinking(chat.get().currentThinking + text(payload, 'text'));
          break;
        case 'tool_call': {
          const name = text(payload, 'name');
          chat.addToolCall({ id: toolCallId(name), name, args: toolArgs(payload), status: 'running' });
          break;
        }
        case 'tool_result': {
          const name = text(payload, 'name');
          const call = chat.get().activeToolCalls.find((c) => c.name === name && c.status === 'running');
          if (call) chat.updateToolCall(call.id, toolOutcome(payload));
          break;
        }
        case 'approval_request': {
          const request = parseApprovalRequest(payload);
          if (request) chat.addApproval(request);
          break;
        }
        case 'trial_result': {
          const trial = parseTrialResult(payload);
          if (!trial) break;
          // The card that asked becomes the trial's question, under the trial's own id; a trial
          // that could not run leaves the card, and the tool's card tells why. The result can come
          // before the reply to the answer that started the trial, so the new question is marked
          // unanswered here: otherwise it would refuse Apply and Discard.
          if ('failed' in trial) chat.removeApproval(trial.requestId);
          else chat.updateApproval(trial.requestId, { id: trial.id, trying: false, answering: false, trial });
          break;
        }
        case 'emotion':
          if (typeof payload.emotion === 'string') emotions.agentEmotion(payload.emotion);
          break;
        case 'voice_speak': {
          const s = settings();
          if (s.voiceEnabled) {
            speech.speak(text(payload, 'text'), s.ttsProvider, s.elevenlabsVoiceId).catch(() => {});
          }
          break;
        }
        case 'done':
          unanswered = null;
          closeStream();
          chat.clearApprovals();
          emotions.agentDone();
          break;
        case 'error': {
          closeStream();
          // A run that ended waits on nothing; its cards would only offer dead buttons.
          chat.clearApprovals();
          // The message is written for the user (a missing login, a provider's refusal…);
          // without it a failed run would look like no answer at all.
          const message = text(payload, 'message').trim();
          if (payload.imagesUnsupported === true) putBackRefused();
          chat.addErrorMessage(message === '' ? FALLBACK_ERROR : message);
          emotions.agentError();
          break;
        }
        default:
          break;
      }
    },
  };
}
export type ChatController = ReturnType<typeof createChatController>;
