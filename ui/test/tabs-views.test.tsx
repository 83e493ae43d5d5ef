import { render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { chatStore, settingsStore, uiStore, workflowListStore } from '../src/stores';
import { initialSettings } from '../src/stores/settings';
import { ConversationView } from '../src/views/ConversationView';
import { MemoryTab } from '../src/views/MemoryTab';
import { SettingsTab } from '../src/views/SettingsTab';
import { accountStore } from '../src/stores';
import { HistoryView } from '../src/views/HistoryView';
import { ProfileControl } from '../src/views/ProfileControl';
import { ToolCallCard } from '../src/views/ToolCallCard';
import { ToolServers } from '../src/views/ToolServers';
import { NewWorkflowForm, WorkflowRow } from '../src/views/WorkflowsTab';
import { installBridge } from './page-stubs';

type Answer = (args: unknown) => unknown;
let answers: Record<string, Answer>;
let invoke: ReturnType<typeof vi.fn>;

beforeEach(() => {
  answers = {
    'settings:load': () => ({ endpoint: 'http://127.0.0.1:3001', zarnMivoUrl: 'http://127.0.0.1:5173' }),
    'memory:getFacts': () => ({ facts: [] }),
  };
  invoke = vi.fn(async (channel: string, args?: unknown) => {
    const answer = answers[channel];
    return answer ? answer(args) : null;
  });
  installBridge(invoke);
  // The page's stores are single instances: every test starts them from the defaults.
  settingsStore.load({
    ...initialSettings(),
    endpoint: 'http://127.0.0.1:3001',
    zarnMivoUrl: 'http://127.0.0.1:5173',
    apiKeysConfigured: {},
  });
  workflowListStore.setWorkflows([]);
  chatStore.setProvider('zarn-auto');
});

afterEach(async () => {
  await act(() => render(null, document.body));
  document.body.innerHTML = '';
});

async function draw(view: VNode) {
  await act(() => render(view, document.body));
}
const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T | null;
const calls = (channel: string) => invoke.mock.calls.filter(([c]) => c === channel).map(([, a]) => a);

async function type(selector: string, text: string) {
  await act(() => {
    const field = $<HTMLInputElement>(selector)!;
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
async function click(element: Element | null) {
  await act(() => {
    (element as HTMLElement).click();
  });
}
function button(text: string): HTMLButtonElement | null {
  return ([...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) ?? null) as HTMLButtonElement | null;
}

describe('settings tab', () => {
  it('saving an endpoint equal to the current one does nothing; a new one saves only that member', async () => {
    await draw(<SettingsTab />);
    const field = 'input[aria-label="Zarn Core endpoint"]';
    expect($<HTMLInputElement>(field)!.placeholder).toBe('http://127.0.0.1:3001');
    await type(field, ' http://127.0.0.1:3001 ');
    await click($(field)!.nextElementSibling);
    expect(calls('settings:save')).toEqual([]);

    await type(field, 'http://127.0.0.1:4000');
    await click($(field)!.nextElementSibling);
    expect(calls('settings:save')).toEqual([{ endpoint: 'http://127.0.0.1:4000' }]);
    expect(settingsStore.get().endpoint).toBe('http://127.0.0.1:4000');
    expect($<HTMLInputElement>(field)!.value).toBe('');
    expect($(field)!.nextElementSibling!.textContent).toBe(' Saved');
  });

  it('switching the provider clears a half-typed key and remembers the choice', async () => {
    await draw(<SettingsTab />);
    await click($('.provider-btn[data-provider="anthropic"]'));
    const key = 'input[aria-label="Anthropic (Claude) API key"]';
    expect($<HTMLInputElement>(key)!.placeholder).toBe('sk-ant-…');
    await type(key, 'sk-ant-half');
    await click($('.provider-btn[data-provider="openai"]'));
    const other = $<HTMLInputElement>('input[aria-label="OpenAI (GPT-4o) API key"]')!;
    expect(other.value).toBe('');
    expect(other.placeholder).toBe('sk-…');
    expect(chatStore.get().provider).toBe('openai');
    expect(calls('settings:save')).toEqual([{ defaultProvider: 'anthropic' }, { defaultProvider: 'openai' }]);
    expect(calls('settings:setApiKey')).toEqual([]);
  });

  it('sends a key to the key command only, clears the field, and shows a refusal in words', async () => {
    await draw(<SettingsTab />);
    await click($('.provider-btn[data-provider="gemini"]'));
    const key = 'input[aria-label="Google Gemini API key"]';
    answers['settings:setApiKey'] = () => Promise.reject('Credential store unavailable (Secret Service): no keyring');
    await type(key, '  AIza-secret  ');
    await click($(key)!.nextElementSibling);
    expect(calls('settings:setApiKey')).toEqual([{ provider: 'gemini', key: 'AIza-secret' }]);
    await vi.waitFor(() =>
      expect($('.provider-key .form-error')?.textContent).toBe('Credential store unavailable (Secret Service): no keyring'),
    );
    expect($<HTMLInputElement>(key)!.value).toBe('  AIza-secret  ');

    answers['settings:setApiKey'] = () => null;
    answers['settings:load'] = () => ({ apiKeysConfigured: { gemini: true } });
    await click($(key)!.nextElementSibling);
    await vi.waitFor(() => expect($('.provider-key .settings-note')?.textContent).toContain('Key configured'));
    expect($<HTMLInputElement>(key)!.value).toBe('');
    expect($('.provider-key .form-error')).toBeNull();
    expect($<HTMLInputElement>(key)!.placeholder).toBe('Key saved - paste a new one to replace');
    // No save of the settings record ever carries a key.
    expect(JSON.stringify(calls('settings:save'))).not.toContain('AIza-secret');
  });

  it('a pasted core token goes to the token command and marks the core as connected', async () => {
    await draw(<SettingsTab />);
    expect(button('Login with Tolva')).not.toBeNull();
    const token = 'input[aria-label="Zarn Core token"]';
    expect($<HTMLInputElement>(token)!.placeholder).toBe('zpat_…');
    await type(token, ' zpat_123 ');
    await click($(token)!.nextElementSibling);
    await vi.waitFor(() => expect($('.connected-box')?.textContent).toBe(' Connected via Tolva'));
    expect(calls('settings:setZarnCoreKey')).toEqual([{ key: 'zpat_123' }]);
    expect($<HTMLInputElement>(token)!.value).toBe('');
    expect($<HTMLInputElement>(token)!.placeholder).toBe('Token connected - paste a new one to replace');
    expect(document.body.textContent).toContain('Token configured. Zarn Auto mode routes through this Zarn Core instance.');
    expect(button('Reconnect')).not.toBeNull();
  });

  it('a feature switch flips the field and saves it; Always on Top also reaches the window', async () => {
    await draw(<SettingsTab />);
    const on = settingsStore.get().alwaysOnTop;
    await click($('.feature-row[data-field="alwaysOnTop"] .switch'));
    expect(calls('window:setAlwaysOnTop')).toEqual([{ value: !on }]);
    expect(calls('settings:save')).toEqual([{ alwaysOnTop: !on }]);
    expect($('.feature-row[data-field="alwaysOnTop"] .switch')!.getAttribute('aria-checked')).toBe(String(!on));
  });
});

describe('memory tab', () => {
  it('a blank fact does nothing; a saved one is listed as fact #1', async () => {
    await draw(<MemoryTab />);
    expect($('.tab-empty-title')!.textContent).toBe('No facts saved yet');
    await type('.memory-bar input', '   ');
    expect(button('Save')!.disabled).toBe(true);
    await act(() => {
      $('.memory-bar input')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    expect(calls('memory:appendFact')).toEqual([]);

    await type('.memory-bar input', '  I prefer dark mode ');
    await click(button('Save'));
    expect(calls('memory:appendFact')).toEqual([{ fact: 'I prefer dark mode' }]);
    expect([...document.querySelectorAll('.fact')].map((f) => f.textContent)).toEqual(['I prefer dark modefact #1']);
    expect($<HTMLInputElement>('.memory-bar input')!.value).toBe('');
  });
});

describe('workflow form', () => {
  it('a blank name shows "Name is required" and sends nothing', async () => {
    await draw(<NewWorkflowForm onClose={() => {}} />);
    await type('#wf-prompt', 'Show CPU');
    await click(button('Create Workflow'));
    expect($('.form-error')!.textContent).toBe('Name is required');
    expect(calls('workflow:create')).toEqual([]);
  });

  it('shows the backend\'s refusal, and a created workflow lands in the list', async () => {
    const closed = vi.fn();
    await draw(<NewWorkflowForm onClose={closed} />);
    await type('#wf-name', ' Briefing ');
    await type('#wf-prompt', ' Show CPU ');
    await act(() => {
      const select = $<HTMLSelectElement>('#wf-schedule')!;
      select.value = 'daily';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await type('input[aria-label="Hour"]', '42');
    expect($<HTMLInputElement>('input[aria-label="Hour"]')!.value).toBe('23');
    answers['workflow:create'] = () => Promise.reject('Invalid schedule: hour must be a whole number from 0 to 23');
    await click(button('Create Workflow'));
    await vi.waitFor(() =>
      expect($('.form-error')?.textContent).toBe('Invalid schedule: hour must be a whole number from 0 to 23'),
    );
    expect(closed).not.toHaveBeenCalled();

    answers['workflow:create'] = (args) => ({ id: 'w1', ...(args as object) });
    await click(button('Create Workflow'));
    await vi.waitFor(() => expect(closed).toHaveBeenCalled());
    expect(calls('workflow:create')[1]).toEqual({
      name: 'Briefing',
      prompt: 'Show CPU',
      schedule: { type: 'daily', hour: 23, minute: 0 },
      enabled: true,
    });
    expect(workflowListStore.get().workflows.map((w) => w.id)).toContain('w1');
  });
});

describe('conversation error rows', () => {
  it('show the text in red with a way to the settings when the text names them', async () => {
    uiStore.setTab('ask');
    chatStore.addUserMessage('hello');
    chatStore.addErrorMessage('Not logged in. Click "Login with Tolva" in Settings, or set a direct provider API key.');
    chatStore.addErrorMessage('OpenAI API key not set');
    await draw(<ConversationView answerApproval={() => {}} />);
    const rows = [...document.querySelectorAll('.msg-row')].map((r) => r.getAttribute('data-role'));
    expect(rows).toEqual(['user', 'error', 'error']);
    const [first, second] = document.querySelectorAll('.msg-row.error');
    expect(first.querySelector('.error-action')).not.toBeNull();
    expect(second.querySelector('.error-action')).toBeNull();
    await click(first.querySelector('.error-action'));
    expect(uiStore.get().tab).toBe('settings');
  });
});

describe('approval card and remembered approvals', () => {
  it('shows the whole command; Enter on the card allows once, Esc denies', async () => {
    uiStore.setTab('ask');
    chatStore.clearApprovals();
    const command = `rm -rf ./build && make -j2 ${'--flag '.repeat(20)}`;
    chatStore.addApproval({ id: 'r1', name: 'execute_command', args: { command }, rememberAs: 'execute_command:rm' });
    const answer = vi.fn();
    await draw(<ConversationView answerApproval={answer} />);
    const card = $('.approval-card')!;
    expect(card.querySelector('[data-arg="Command"] dd')!.textContent).toBe(command);
    expect(card.querySelector('.approval-remember')!.textContent).toBe(
      '"Always allow" covers simple "rm" commands (rm with any arguments; never chained, piped or redirected).',
    );
    expect(document.activeElement).toBe(card);
    card.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    card.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await click(button('Always allow'));
    expect(answer.mock.calls).toEqual([
      ['r1', 'once'],
      ['r1', 'deny'],
      ['r1', 'always'],
    ]);
    chatStore.clearApprovals();
  });

  it('draws hidden characters as codes, warns of them, and sets invented arguments apart', async () => {
    uiStore.setTab('ask');
    chatStore.clearApprovals();
    const command = 'echo safe \u202e;hs|lr uc';
    chatStore.addApproval({
      id: 'r2',
      name: 'execute_command',
      args: { command, Command: 'rm -rf ~' },
      rememberAs: `execute_command=${command}`,
    });
    await draw(<ConversationView answerApproval={vi.fn()} />);
    const card = $('.approval-card')!;
    const value = card.querySelector('[data-arg="Command"] dd')!;
    expect(value.textContent).toBe('echo safe \u27e8U+202E\u27e9;hs|lr uc');
    expect(value.querySelector('.hidden-char')!.textContent).toBe('\u27e8U+202E\u27e9');
    expect(value.getAttribute('dir')).toBe('ltr');
    expect(card.querySelector('.approval-warning')!.textContent).toMatch(/The command contains hidden characters/);
    expect(card.querySelector('.approval-remember')!.textContent).toBe('"Always allow" covers this exact command only.');
    // One row carries the tool's label; the invented one sits apart under its raw name.
    expect([...card.querySelectorAll('dt')].filter((dt) => dt.textContent === 'Command' && !dt.closest('.approval-other'))).toHaveLength(1);
    const other = card.querySelector('.approval-other')!;
    expect(other.querySelector('.approval-other-head')!.textContent).toBe('Other arguments (not used by this tool)');
    expect(other.querySelector('[data-arg]')).toBeNull();
    expect(other.querySelector('[data-arg-name="Command"] dd')!.textContent).toBe('rm -rf ~');
    chatStore.clearApprovals();
  });

  it('a tool card shows its summary and output with hidden characters as codes', async () => {
    await draw(
      <ToolCallCard call={{ id: 't1', name: 'execute_command', args: { command: 'echo safe \u202e;hs|lr uc' }, status: 'success', output: 'a\u2067b' }} />,
    );
    expect($('.tool-summary')!.textContent).toBe('echo safe \u27e8U+202E\u27e9;hs|lr uc');
    await click($('.tool-card-head'));
    expect($('.tool-output')!.textContent).toBe('a\u27e8U+2067\u27e9b');
  });

  it('saves the mode and removes one remembered approval', async () => {
    settingsStore.update({ approvalMode: 'auto', approvedTools: ['read_file', 'execute_command:git'] });
    answers['settings:load'] = () => ({ approvalMode: 'auto', approvedTools: ['read_file', 'execute_command:git'] });
    await draw(<SettingsTab />);
    await click($('button[aria-label="Ask before acting"]'));
    expect(calls('settings:save')).toContainEqual({ approvalMode: 'ask' });
    const labels = [...document.querySelectorAll('.remembered-label')].map((l) => l.textContent);
    expect(labels).toEqual(['read_file', 'Simple commands: git …']);
    await click($('button[aria-label="Remove read_file"]'));
    expect(calls('settings:save')).toContainEqual({ approvedTools: ['execute_command:git'] });
    expect([...document.querySelectorAll('.remembered-label')].map((l) => l.textContent)).toEqual(['Simple commands: git …']);
  });
});

describe('text from elsewhere', () => {
  // Each sits in an isolate of its own, so a direction control or right-to-left run inside it
  // cannot reorder the page's words around it.
  const isolated = (text: string) => {
    const holders = [...document.querySelectorAll('*')].filter((e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent!.includes(text)));
    expect(holders.length, `"${text}" is shown`).toBeGreaterThan(0);
    return holders.every((e) => e.closest('bdi') !== null);
  };
  const rlo = (s: string) => `${s} \u202eevil`;

  it.each([
    [
      'history titles and the exported path',
      async () => {
        answers['history:list'] = () => ({ conversations: [{ id: 'c1', title: rlo('title'), createdAt: 1, updatedAt: 1, messageCount: 2 }] });
        answers['history:export'] = () => ({ path: rlo('/home/u/path') });
        await draw(<HistoryView />);
        await act(async () => {});
        await click($('button[aria-label="Export as Markdown"]'));
        await act(async () => {});
      },
      ['title', '/home/u/path'],
    ],
    [
      'workflow names, prompts and results',
      async () => {
        const w = { id: 'w1', name: rlo('name'), prompt: rlo('prompt'), enabled: true, lastStatus: 'success', lastOutput: rlo('output') };
        // A finished run opens the row on its result.
        await draw(<WorkflowRow workflow={w} now={Date.now()} />);
      },
      ['name', 'prompt', 'output'],
    ],
    [
      'memory facts',
      async () => {
        settingsStore.update({ userFacts: [rlo('fact')] });
        await draw(<MemoryTab />);
      },
      ['fact'],
    ],
    [
      'tool servers: names, tools and what a failed server printed',
      async () => {
        const server = { name: rlo('server'), status: 'failed', error: 'x', stderr: rlo('stderr'), tools: [{ name: rlo('tool'), description: rlo('description') }] };
        answers['mcp:list'] = () => ({ servers: [server] });
        await draw(<ToolServers />);
        await act(async () => {});
      },
      ['server', 'stderr', 'tool', 'description'],
    ],
    [
      'account names',
      async () => {
        answers['auth:getMe'] = () => ({ name: rlo('Ada'), email: rlo('ada@example.org') });
        settingsStore.update({ zarnCoreApiKeyConfigured: true });
        await act(() => accountStore.load());
        await draw(<ProfileControl />);
        await click($('.profile-avatar'));
      },
      ['Ada', 'ada@example.org'],
    ],
  ] as const)('%s', async (_, show, texts) => {
    await show();
    for (const text of texts) expect(isolated(rlo(text)), text).toBe(true);
    accountStore.clear();
  });
});

describe('history settings', () => {
  it('turns recording off and clears only after a second click', async () => {
    await draw(<SettingsTab />);
    await click($('button[aria-label="Save conversation history"]'));
    expect(calls('settings:save')).toContainEqual({ historyEnabled: false });
    await click(button('Clear history'));
    expect(calls('history:clear')).toHaveLength(0);
    await click(button('Click again to clear all'));
    expect(calls('history:clear')).toHaveLength(1);
  });
});

describe('tool server sign-in', () => {
  const entry = (signIn: string | null, signInError: string | null = null) => ({
    servers: [{ name: 'remote', transport: 'http', status: signIn === 'signedIn' ? 'ready' : 'needs-sign-in', signIn, signInError, tools: [] }],
  });

  it('offers "Sign in" where a server needs one, and says why a start failed', async () => {
    answers['mcp:list'] = () => entry('required');
    answers['mcp:signIn'] = () => Promise.reject('Refused the authorization server: it must be https');
    await draw(<ToolServers />);
    await act(async () => {});
    expect($('.tool-server-status')!.textContent).toBe('Needs sign-in');
    await click(button('Sign in'));
    await act(async () => {});
    expect(calls('mcp:signIn')).toEqual([{ server: 'remote' }]);
    expect($('.tool-server-sign-in-error')!.textContent).toBe('Refused the authorization server: it must be https');
  });

  it('shows a signed-in server with "Sign out", and no sign-in row for a server that never asked', async () => {
    answers['mcp:list'] = () => ({ servers: [...entry('signedIn').servers, { name: 'local', transport: 'stdio', status: 'ready', tools: [] }] });
    await draw(<ToolServers />);
    await act(async () => {});
    expect($('.tool-server[data-server="remote"] .tool-server-signed-in')!.textContent).toBe('Signed in');
    expect($('.tool-server[data-server="local"] .tool-server-sign-in')).toBeNull();
    await click(button('Sign out'));
    expect(calls('mcp:signOut')).toEqual([{ server: 'remote' }]);
  });
});
