import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createChatController } from '../src/chat/controller';
import { createEmotionDriver } from '../src/chat/emotions';
import { treeMessages } from '../src/chat/history';
import { helpersLine, helperSeconds, parsePlanSteps, planFromToolOutput, planProgress } from '../src/lib/agents';
import { parseTree } from '../src/lib/tree';
import { chatStore } from '../src/stores';
import { createChatStore, type ChatStore } from '../src/stores/chat';
import { createDraftStore } from '../src/stores/draft';
import { createEmotionStore } from '../src/stores/emotion';
import { ConversationView } from '../src/views/ConversationView';
import { RunningTab } from '../src/views/RunningTab';

function controllerFor(chat: ChatStore) {
  const emotion = createEmotionStore();
  const controller = createChatController({
    invoke: vi.fn(async () => null),
    chat,
    draft: createDraftStore(),
    emotions: createEmotionDriver(emotion),
    settings: () => ({ voiceEnabled: false, ttsProvider: 'browser', elevenlabsVoiceId: 'v1' }),
    speech: { speak: vi.fn(async () => {}), stop: vi.fn(), isSpeaking: () => false },
  });
  return { controller, emotion };
}

const MAIN = 'agent-1';
const helper = (n: number, name: string) => ({ agentId: `${MAIN}.${n}`, parentAgentId: MAIN, agentName: name });

/**
 * A run as the backend tells it: a plan, then spawn_agents with two helpers; "tests" runs a
 * command that is still going, "docs" has read a file and finished.
 */
function playRun(controller: ReturnType<typeof createChatController>) {
  const ev = (type: string, payload: Record<string, unknown>) => controller.handleEvent({ type, payload });
  ev('emotion', { emotion: 'thinking', agentId: MAIN });
  controller.handlePlan({
    agentId: MAIN,
    steps: [
      { status: 'done', text: 'Look around' },
      { status: 'in_progress', text: 'Ask the helpers' },
      { status: 'pending', text: 'Sum up' },
    ],
  });
  ev('tool_call', { agentId: MAIN, name: 'update_plan', args: { _body: '...' }, status: 'running' });
  ev('tool_result', { agentId: MAIN, name: 'update_plan', args: {}, success: true, output: 'Plan updated:', durationMs: 0 });
  ev('tool_call', { agentId: MAIN, name: 'spawn_agents', args: { _body: '...' }, status: 'running' });
  // Helpers start at the same time: the second one's start may arrive first.
  ev('subagent_start', { ...helper(2, 'docs'), task: 'Read the docs', tools: ['read_file'], provider: 'anthropic', model: '' });
  ev('subagent_start', { ...helper(1, 'tests'), task: 'Run the tests', tools: ['execute_command'], provider: 'anthropic', model: '' });
  ev('emotion', { ...helper(1, 'tests'), emotion: 'speaking' });
  ev('stream_chunk', { ...helper(1, 'tests'), text: 'helper words' });
  ev('tool_call', { ...helper(1, 'tests'), name: 'execute_command', args: { command: 'npm test' }, status: 'running' });
  ev('tool_call', { ...helper(2, 'docs'), name: 'read_file', args: { path: 'README.md' }, status: 'running' });
  ev('tool_result', { ...helper(2, 'docs'), name: 'read_file', args: { path: 'README.md' }, success: true, output: '# Readme', durationMs: 3 });
  ev('done', { ...helper(2, 'docs') });
  ev('subagent_end', { ...helper(2, 'docs'), state: 'done', durationMs: 40 });
  return ev;
}

describe('plans', () => {
  it('reads the steps of an event and of a recorded call, and counts what is finished', () => {
    const steps = parsePlanSteps([
      { status: 'done', text: 'A' },
      { status: 'skipped', text: 'B' },
      { status: 'in_progress', text: 'C' },
    ]);
    expect(steps).toEqual([
      { status: 'done', text: 'A' },
      { status: 'skipped', text: 'B' },
      { status: 'in_progress', text: 'C' },
    ]);
    expect(planProgress(steps!)).toBe('2 of 3 done');
    for (const bad of [[], null, [{ status: 'finished', text: 'A' }], [{ status: 'done', text: '' }], ['A']]) expect(parsePlanSteps(bad)).toBeNull();

    // The lines the backend writes back for the model, read from a recorded call.
    expect(planFromToolOutput('Plan updated:\n[done] Find the files\n[pending] Read [them] all')).toEqual([
      { status: 'done', text: 'Find the files' },
      { status: 'pending', text: 'Read [them] all' },
    ]);
    for (const other of ['', 'Plan updated:', 'Error: update_plan needs at least one step', 'Plan updated:\n[later] x'])
      expect(planFromToolOutput(other)).toBeNull();
  });

  it('goes folded with the answer it belongs to when a conversation is read back', () => {
    const row = (id: number, parentId: number | null, role: string, content: string, extra: Record<string, unknown> = {}) => ({
      id,
      parentId,
      role,
      content,
      createdAt: id,
      ...extra,
    });
    const tree = parseTree({
      leafId: 6,
      messages: [
        row(1, null, 'user', 'plan it'),
        row(2, 1, 'tool', 'Plan updated:\n[in_progress] Split\n[pending] Join', { toolName: 'update_plan' }),
        row(3, 2, 'tool', '<agent name="one" status="done">\nok\n</agent>', { toolName: 'spawn_agents' }),
        row(4, 3, 'assistant', 'Joined.'),
        row(5, 4, 'tool', 'Plan updated:\n[done] Split\n[done] Join', { toolName: 'update_plan' }),
        row(6, 5, 'assistant', 'All done.'),
      ],
    });
    const shown = treeMessages(tree);
    expect(shown.map((m) => m.content)).toEqual(['plan it', 'Joined.\n\nAll done.']);
    // The latest plan of the run wins.
    expect(shown[1].plan).toEqual([
      { status: 'done', text: 'Split' },
      { status: 'done', text: 'Join' },
    ]);
    expect(shown[0].plan).toBeUndefined();
  });
});

describe('helper agents in the page', () => {
  it('places every helper event with its helper and never in the conversation', () => {
    const chat = createChatStore();
    const { controller, emotion } = controllerFor(chat);
    const ev = playRun(controller);
    ev('error', { ...helper(1, 'tests'), message: 'helper failed' });
    ev('subagent_end', { ...helper(1, 'tests'), state: 'error', error: 'helper failed', durationMs: 50 });

    const state = chat.get();
    // The plan is the run's, on its answer too; the helpers' words, end and error are theirs.
    expect(state.plan?.map((s) => s.status)).toEqual(['done', 'in_progress', 'pending']);
    expect(state.messages).toHaveLength(1);
    expect(state.messages[0]).toMatchObject({ role: 'assistant', content: '', plan: state.plan });
    expect(state.isStreaming).toBe(true);
    expect(emotion.get().emotion).not.toBe('error');
    expect(state.activeToolCalls.map((c) => `${c.name}:${c.status}`)).toEqual(['update_plan:success', 'spawn_agents:running']);

    const spawn = state.activeToolCalls[1];
    expect(state.helpers.map((h) => [h.name, h.state, h.spawnCallId, h.task, h.tools])).toEqual([
      ['tests', 'error', spawn.id, 'Run the tests', ['execute_command']],
      ['docs', 'done', spawn.id, 'Read the docs', ['read_file']],
    ]);
    expect(state.helpers[0].error).toBe('helper failed');
    expect(state.helpers[0].calls.map((c) => `${c.name}:${c.status}`)).toEqual(['execute_command:running']);
    expect(state.helpers[1].calls[0]).toMatchObject({ name: 'read_file', status: 'success', output: '# Readme', durationMs: 3 });
    expect(helpersLine(state.helpers)).toBe('2 agents · 1 not finished');
  });

  it("shows a helper's approval with its name, and a new run starts without the last one's plan and helpers", () => {
    const chat = createChatStore();
    const { controller } = controllerFor(chat);
    playRun(controller);
    controller.handleEvent({
      type: 'approval_request',
      payload: { ...helper(1, 'tests'), id: 'ap1', name: 'execute_command', args: { command: 'rm -rf build' }, rememberAs: 'execute_command:rm' },
    });
    expect(chat.get().pendingApprovals).toEqual([
      { id: 'ap1', name: 'execute_command', args: { command: 'rm -rf build' }, rememberAs: 'execute_command:rm', agentName: 'tests' },
    ]);
    controller.sendMessage('next');
    expect(chat.get().plan).toBeNull();
    expect(chat.get().helpers).toEqual([]);
  });

  it('times a helper from its start to its end, or to now while it works', () => {
    expect(helperSeconds({ startedAt: 1_000, endedAt: 4_900 }, 99_000)).toBe(3);
    expect(helperSeconds({ startedAt: 1_000 }, 76_500)).toBe(75);
  });
});

describe('helper agents on screen', () => {
  afterEach(async () => {
    await act(() => render(null, document.body));
    document.body.innerHTML = '';
    chatStore.replaceConversation(null, []);
    vi.useRealTimers();
  });
  const $$ = (selector: string) => [...document.querySelectorAll(selector)];
  const text = (selector: string) => document.querySelector(selector)?.textContent ?? null;

  it('the Running tab shows the plan on top and the tree of agents with their tool cards', async () => {
    vi.useFakeTimers();
    const { controller } = controllerFor(chatStore);
    playRun(controller);
    await act(() => render(<RunningTab />, document.body));

    expect($$('.plan-card .plan-step').map((s) => `${s.getAttribute('data-status')}:${s.textContent}`)).toEqual([
      'done:Look around',
      'in_progress:Ask the helpers',
      'pending:Sum up',
    ]);
    expect(text('.plan-card .plan-progress')).toBe('1 of 3 done');
    // The plan's own call is the plan: the steps are the other calls.
    expect($$('.steps .step').map((s) => s.getAttribute('data-tool'))).toEqual(['spawn_agents']);
    expect(text('.agent-tree .agent-node.parent .agent-current')).toBe('spawn_agents');
    const nodes = $$('.agent-tree .agent-node.helper');
    expect(nodes.map((n) => `${n.getAttribute('data-agent')}:${n.getAttribute('data-state')}`)).toEqual(['tests:running', 'docs:done']);
    expect(nodes[0].querySelector('.agent-current')?.textContent).toBe('execute_command: npm test');
    expect(nodes[1].querySelector('.agent-current')).toBeNull();
    expect(nodes.map((n) => [...n.querySelectorAll('.tool-card')].map((c) => `${c.getAttribute('data-tool')}:${c.getAttribute('data-status')}`))).toEqual([
      ['execute_command:running'],
      ['read_file:success'],
    ]);
    // A working helper's clock runs; a finished one's stands.
    const before = nodes[1].querySelector('.agent-time')?.textContent;
    await act(() => {
      vi.advanceTimersByTime(3_000);
    });
    expect(nodes[0].querySelector('.agent-time')?.textContent).toBe('00:03');
    expect(nodes[1].querySelector('.agent-time')?.textContent).toBe(before);
  });

  it('the conversation folds the plan above the answer, shows one card per spawn_agents call and who asks', async () => {
    const { controller } = controllerFor(chatStore);
    playRun(controller);
    controller.handleEvent({
      type: 'approval_request',
      payload: { ...helper(1, 'tests'), id: 'ap1', name: 'execute_command', args: { command: 'npm test' }, rememberAs: 'execute_command:npm' },
    });
    await act(() => render(<ConversationView answerApproval={() => {}} />, document.body));

    // A helper's request says which helper asks.
    expect(text('.approval-card .approval-ask')).toBe('Helper tests wants to use');
    expect(document.querySelector('.approval-card')?.getAttribute('aria-label')).toBe('Allow execute_command for the helper tests?');

    expect($$('.plan-fold .plan-step')).toHaveLength(0);
    expect(text('.plan-fold .plan-progress')).toBe('1 of 3 done');
    await act(() => (document.querySelector('.plan-fold-head') as HTMLButtonElement).click());
    expect($$('.plan-fold .plan-step')).toHaveLength(3);

    // No card for the plan's call; one collapsed card for the helpers.
    expect($$('.tool-list .tool-card').map((c) => c.getAttribute('data-tool'))).toEqual(['spawn_agents']);
    const head = document.querySelector('.spawn-card .tool-card-head') as HTMLButtonElement;
    expect(head.getAttribute('aria-expanded')).toBe('false');
    expect(text('.spawn-card .tool-summary')).toBe('2 agents · 1 running');
    expect($$('.spawn-card .agent-node')).toHaveLength(0);
    await act(() => head.click());
    expect($$('.spawn-card .agent-node').map((n) => n.getAttribute('data-agent'))).toEqual(['tests', 'docs']);
    expect($$('.spawn-card .agent-node .tool-card').map((c) => c.getAttribute('data-tool'))).toEqual(['execute_command', 'read_file']);
  });
});
