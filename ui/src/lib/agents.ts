import type { ToolCall, ToolStatus } from '../stores/chat';

/** One step of the plan the agent keeps with update_plan. */
export type PlanStatus = 'pending' | 'in_progress' | 'done' | 'skipped';
export interface PlanStep {
  status: PlanStatus;
  text: string;
}

const STATUSES: readonly PlanStatus[] = ['pending', 'in_progress', 'done', 'skipped'];
const isStatus = (v: unknown): v is PlanStatus => typeof v === 'string' && (STATUSES as readonly string[]).includes(v);

/** The steps of an "agent:plan" event; null when they are not a plan (a step that is not one). */
export function parsePlanSteps(raw: unknown): PlanStep[] | null {
  if (!Array.isArray(raw) || raw.length === 0) return null;
  const steps: PlanStep[] = [];
  for (const item of raw) {
    if (!item || typeof item !== 'object') return null;
    const { status, text } = item as { status?: unknown; text?: unknown };
    if (!isStatus(status) || typeof text !== 'string' || text === '') return null;
    steps.push({ status, text });
  }
  return steps;
}

const PLAN_LINE = /^\[(pending|in_progress|done|skipped)\] (.+)$/;

/**
 * The plan a recorded update_plan call answered: the backend writes it back as "Plan updated:"
 * and one "[status] text" line per step. Null for any other output (a refused plan).
 */
export function planFromToolOutput(output: string): PlanStep[] | null {
  const [head, ...lines] = output.split('\n');
  if (head !== 'Plan updated:' || lines.length === 0) return null;
  const steps: PlanStep[] = [];
  for (const line of lines) {
    const m = PLAN_LINE.exec(line);
    if (!m) return null;
    steps.push({ status: m[1] as PlanStatus, text: m[2] });
  }
  return steps;
}

/** "2 of 3 done": skipped steps count as finished, so a plan can end complete. */
export function planProgress(steps: readonly PlanStep[]): string {
  const finished = steps.filter((s) => s.status === 'done' || s.status === 'skipped').length;
  return `${finished} of ${steps.length} done`;
}

export type AgentState = 'running' | 'done' | 'error' | 'stopped';

/** A helper agent started by spawn_agents, as its events tell it. */
export interface HelperAgent {
  id: string;
  parentId: string;
  name: string;
  task: string;
  tools: string[];
  state: AgentState;
  /** Page-clock milliseconds: when its start arrived and, once over, when its end did. */
  startedAt: number;
  endedAt?: number;
  error?: string;
  calls: ToolCall[];
  plan?: PlanStep[];
  /** The spawn_agents call of its parent that started it. */
  spawnCallId?: string;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

/** A helper from its "subagent_start" event; null without the ids that place it. */
export function helperFromStart(payload: Record<string, unknown>, now: number, spawnCallId?: string): HelperAgent | null {
  const id = str(payload.agentId);
  const parentId = str(payload.parentAgentId);
  if (id === '' || parentId === '') return null;
  const tools = Array.isArray(payload.tools) ? payload.tools.filter((t): t is string => typeof t === 'string') : [];
  const helper: HelperAgent = { id, parentId, name: str(payload.agentName) || id, task: str(payload.task), tools, state: 'running', startedAt: now, calls: [] };
  if (spawnCallId) helper.spawnCallId = spawnCallId;
  return helper;
}

/**
 * Helpers in the order their parent asked for them: they start at the same time, so their start
 * events arrive in any order, but their ids count up ("<parent id>.<n>").
 */
export function byRequestOrder(a: Pick<HelperAgent, 'id'>, b: Pick<HelperAgent, 'id'>): number {
  const n = (id: string) => Number(id.slice(id.lastIndexOf('.') + 1)) || 0;
  return n(a.id) - n(b.id);
}

/** A helper's state from its "subagent_end" event. */
export function endState(payload: Record<string, unknown>): AgentState {
  const state = payload.state;
  return state === 'done' || state === 'stopped' ? state : 'error';
}

/** The call a helper is working on now, if any. */
export function currentCall(agent: Pick<HelperAgent, 'calls'>): ToolCall | undefined {
  for (let i = agent.calls.length - 1; i >= 0; i--) if (agent.calls[i].status === 'running') return agent.calls[i];
  return undefined;
}

/** Whole seconds a helper has worked: until its end, or until `now` while it runs. */
export function helperSeconds(agent: Pick<HelperAgent, 'startedAt' | 'endedAt'>, now: number): number {
  return Math.max(0, Math.floor(((agent.endedAt ?? now) - agent.startedAt) / 1000));
}

/** The status colour class of a helper's state, as tool calls use them. */
export function stateStatus(state: AgentState): ToolStatus {
  if (state === 'running') return 'running';
  return state === 'done' ? 'success' : 'error';
}

/** "2 agents · 1 running" for a spawn_agents card. */
export function helpersLine(agents: readonly Pick<HelperAgent, 'state'>[]): string {
  const running = agents.filter((a) => a.state === 'running').length;
  const failed = agents.filter((a) => a.state === 'error' || a.state === 'stopped').length;
  const parts = [`${agents.length} agent${agents.length === 1 ? '' : 's'}`];
  if (running > 0) parts.push(`${running} running`);
  if (failed > 0) parts.push(`${failed} not finished`);
  return parts.join(' · ');
}

/** The tools whose calls the plan and the helpers' cards stand in for. */
export const PLAN_TOOL = 'update_plan';
export const SPAWN_TOOL = 'spawn_agents';
