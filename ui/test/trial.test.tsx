import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createChatController } from '../src/chat/controller';
import { createEmotionDriver } from '../src/chat/emotions';
import { changeSummary, parseTrialResult } from '../src/lib/trial';
import { createChatStore } from '../src/stores/chat';
import { createDraftStore } from '../src/stores/draft';
import { createEmotionStore } from '../src/stores/emotion';
import { settingsStore } from '../src/stores';
import { ApprovalCard } from '../src/views/ApprovalCard';
import { SandboxSettings } from '../src/views/SandboxSettings';
import { installBridge } from './page-stubs';

const TRIAL = {
  id: 'approval_t',
  requestId: 'approval_r',
  changes: [
    { path: '/w/added.txt', kind: 'added', sizeAfter: 4, diff: '--- a/w/added.txt\n+++ b/w/added.txt\n@@ -0,0 +1 @@\n+new\n' },
    { path: '/w/old', kind: 'deleted', folder: true },
    { path: '/w/img.png', kind: 'modified', sizeBefore: 2048, sizeAfter: 4096 },
    { path: 7, kind: 'added' },
    { path: '/w/x', kind: 'renamed' },
  ],
  changeCount: 5,
  closed: ['/tmp'],
  success: true,
  output: 'STDOUT:\nran\nExit: 0',
};

describe('trial results', () => {
  it('reads the changes it understands and says how many there are in all', () => {
    const read = parseTrialResult(TRIAL);
    expect(read).not.toBeNull();
    if (!read || 'failed' in read) throw new Error('not a trial');
    expect(read.changes.map((c) => [c.kind, c.path])).toEqual([
      ['added', '/w/added.txt'],
      ['deleted', '/w/old'],
      ['modified', '/w/img.png'],
    ]);
    expect(read.changes[1].folder).toBe(true);
    expect(read.closed).toEqual(['/tmp']);
    expect(changeSummary(read)).toBe('5 changes: 1 added, 1 modified, 1 deleted, and 2 more not listed.');
    expect(changeSummary({ changes: [], changeCount: 0 })).toMatch(/no file/);
  });

  it('tells a trial that could not run from one that is not a trial at all', () => {
    expect(parseTrialResult({ requestId: 'approval_r', error: 'no overlays' })).toEqual({ requestId: 'approval_r', failed: 'no overlays' });
    expect(parseTrialResult({ id: 'x' })).toBeNull();
    expect(parseTrialResult({ requestId: 'r' })).toBeNull();
  });

  it('keeps the card through the trial, then asks to apply or discard under the trial id', async () => {
    const chat = createChatStore();
    const invoke = vi.fn(async () => null);
    const speech = { speak: vi.fn(async () => {}), stop: vi.fn(), isSpeaking: () => false };
    const controller = createChatController({
      invoke,
      chat,
      draft: createDraftStore(),
      emotions: createEmotionDriver(createEmotionStore()),
      settings: () => ({ voiceEnabled: false, ttsProvider: 'browser', elevenlabsVoiceId: 'v1' }),
      speech,
    });
    const ev = (type: string, payload: Record<string, unknown>) => controller.handleEvent({ type, payload });
    ev('approval_request', { id: 'approval_r', name: 'execute_command', args: { command: 'make' }, rememberAs: 'execute_command:make', canTry: true });
    expect(chat.get().pendingApprovals[0].canTry).toBe(true);
    await controller.answerApproval('approval_r', 'trial');
    expect(invoke).toHaveBeenCalledWith('agent:approve', { id: 'approval_r', decision: 'trial' });
    expect(chat.get().pendingApprovals[0]).toMatchObject({ id: 'approval_r', trying: true });
    ev('trial_result', TRIAL);
    expect(chat.get().pendingApprovals).toHaveLength(1);
    expect(chat.get().pendingApprovals[0]).toMatchObject({ id: 'approval_t', trying: false });
    await controller.answerApproval('approval_t', 'apply');
    expect(invoke).toHaveBeenLastCalledWith('agent:approve', { id: 'approval_t', decision: 'apply' });
    expect(chat.get().pendingApprovals).toEqual([]);
    // A trial that could not run takes its card away: the tool's card says why.
    ev('approval_request', { id: 'approval_s', name: 'execute_command', args: { command: 'make' }, canTry: true });
    ev('trial_result', { requestId: 'approval_s', error: 'no overlays' });
    expect(chat.get().pendingApprovals).toEqual([]);
    // A quick trial's result can come before the reply to the answer that started it: its card
    // still takes an answer.
    let reply = () => {};
    invoke.mockImplementationOnce(() => new Promise<null>((resolve) => (reply = () => resolve(null))));
    ev('approval_request', { id: 'approval_q', name: 'execute_command', args: { command: 'make' }, canTry: true });
    const started = controller.answerApproval('approval_q', 'trial');
    ev('trial_result', { ...TRIAL, requestId: 'approval_q', id: 'approval_u' });
    reply();
    await started;
    expect(chat.get().pendingApprovals[0]).toMatchObject({ id: 'approval_u', trying: false, answering: false });
    await controller.answerApproval('approval_u', 'discard');
    expect(invoke).toHaveBeenLastCalledWith('agent:approve', { id: 'approval_u', decision: 'discard' });
    expect(chat.get().pendingApprovals).toEqual([]);
  });
});

describe('trial cards', () => {
  afterEach(async () => {
    await act(() => render(null, document.body));
  });

  it('offers "Try in a sandbox" only where the backend can run one', async () => {
    const answer = vi.fn();
    const base = { id: 'r', name: 'execute_command', args: { command: 'make' }, rememberAs: 'execute_command:make' };
    await act(() => render(<ApprovalCard request={base} answer={answer} focus={false} />, document.body));
    expect(document.querySelector('.try-btn')).toBeNull();
    await act(() => render(<ApprovalCard request={{ ...base, canTry: true }} answer={answer} focus={false} />, document.body));
    (document.querySelector('.try-btn') as HTMLButtonElement).click();
    expect(answer).toHaveBeenCalledWith('r', 'trial');
  });

  it('lists the changes with their diffs and answers apply, discard, and Esc', async () => {
    const answer = vi.fn();
    const trial = parseTrialResult(TRIAL);
    if (!trial || 'failed' in trial) throw new Error('not a trial');
    const request = { id: trial.id, name: 'execute_command', args: { command: 'make' }, rememberAs: 'x', trial };
    await act(() => render(<ApprovalCard request={request} answer={answer} focus={true} />, document.body));
    const rows = [...document.querySelectorAll('.trial-change')].map((r) => r.getAttribute('data-kind'));
    expect(rows).toEqual(['added', 'deleted', 'modified']);
    expect(document.querySelector('.diff-line.add')?.textContent).toBe('+new\n');
    expect(document.querySelector('.trial-card')?.textContent).toContain('2.0 KB → 4.0 KB');
    expect(document.querySelector('.trial-card')?.textContent).toContain('/tmp');
    const [apply, discard] = [...document.querySelectorAll('.trial-card .approval-actions button')] as HTMLButtonElement[];
    apply.click();
    discard.click();
    document.querySelector('.trial-card')?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(answer.mock.calls).toEqual([
      ['approval_t', 'apply'],
      ['approval_t', 'discard'],
      ['approval_t', 'discard'],
    ]);
  });
});

describe('sandbox settings', () => {
  afterEach(async () => {
    await act(() => render(null, document.body));
  });

  it('says what confines commands and offers to turn on the cards a trial needs', async () => {
    const invoke = vi.fn(async (channel: string) =>
      channel === 'sandbox:status'
        ? { mechanism: 'Landlock (version 7)', problem: null, networkClosable: true, defaultWritable: ['/w', '/tmp'], trialAvailable: true, trialProblem: null }
        : null,
    );
    installBridge(invoke);
    settingsStore.update({ commandSandbox: 'workspace', sandboxWritableFolders: [], approvalMode: 'auto' });
    await act(() => render(<SandboxSettings />, document.body));
    await act(async () => {});
    expect(document.querySelector('.sandbox-mechanism')?.textContent).toContain('Confined here by Landlock (version 7).');
    expect(document.querySelector('.sandbox-settings')?.textContent).toContain('(/w, /tmp)');
    const turnOn = document.querySelector('.sandbox-ask button') as HTMLButtonElement;
    await act(async () => turnOn.click());
    expect(invoke).toHaveBeenCalledWith('settings:save', { approvalMode: 'ask' });
    expect(document.querySelector('.sandbox-ask')).toBeNull();
  });
});
