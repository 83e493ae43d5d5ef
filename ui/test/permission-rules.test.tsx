import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parseApprovalRequest } from '../src/lib/approvals';
import { moveRule, putRule, removeRule, ruleFromFields, ruleLabel, rulesOf, type PermissionRule } from '../src/lib/permissionRules';
import { settingsStore } from '../src/stores';
import { ApprovalCard } from '../src/views/ApprovalCard';
import { PermissionRules } from '../src/views/PermissionRules';
import { installBridge } from './page-stubs';

const git: PermissionRule = { tool: 'execute_command', pattern: 'git', match: 'prefix', action: 'allow' };
const rm: PermissionRule = { tool: 'execute_command', pattern: 'rm *', match: 'glob', action: 'deny' };
const all: PermissionRule = { tool: '*', match: 'prefix', action: 'ask' };

describe('the rules list', () => {
  it('moves, replaces, adds and removes without touching the other rules', () => {
    const rules = [git, rm, all];
    expect(moveRule(rules, 2, -1)).toEqual([git, all, rm]);
    expect(moveRule(rules, 0, 1)).toEqual([rm, git, all]);
    // Past either end nothing moves.
    expect(moveRule(rules, 0, -1)).toBe(rules);
    expect(moveRule(rules, 2, 1)).toBe(rules);
    expect(putRule(rules, 1, all)).toEqual([git, all, all]);
    expect(putRule(rules, 3, git)).toEqual([git, rm, all, git]);
    expect(removeRule(rules, 1)).toEqual([git, all]);
  });

  it('reads the settings, labels rules as the backend names them and drops an empty pattern', () => {
    expect(rulesOf([{ tool: 'x', pattern: 'a', match: 'regex', action: 'deny' }, 'junk', { tool: 'y' }])).toEqual([
      { tool: 'x', pattern: 'a', match: 'regex', action: 'deny' },
      { tool: 'y', match: 'prefix', action: 'ask' },
    ]);
    expect(rulesOf(undefined)).toEqual([]);
    expect(ruleLabel(rm)).toBe('execute_command "rm *" (glob): deny');
    expect(ruleLabel(all)).toBe('*: ask');
    expect(ruleFromFields(' write_file ', '', 'glob', 'deny')).toEqual({ tool: 'write_file', match: 'glob', action: 'deny' });
  });

  it('keeps the index the backend gave each offered rule', () => {
    const request = parseApprovalRequest({
      id: 'a1',
      name: 'execute_command',
      args: { command: 'git status' },
      rememberAs: 'execute_command:git',
      ruleChoices: [{ rule: { tool: 'execute_command', pattern: '^git status$', match: 'regex', action: 'allow' }, label: 'exact' }, 7, { rule: git, label: 'git' }],
    });
    expect(request?.ruleChoices?.map((c) => [c.index, c.label])).toEqual([
      [0, 'exact'],
      [2, 'git'],
    ]);
  });
});

describe('the rule editor', () => {
  let invoke: ReturnType<typeof vi.fn>;
  let refuse: string | null;

  beforeEach(async () => {
    refuse = null;
    invoke = vi.fn(async (channel: string) => {
      if (channel === 'settings:save' && refuse) throw new Error(refuse);
      return null;
    });
    installBridge(invoke);
    settingsStore.update({ permissionRules: [git, rm] });
    await act(() => render(<PermissionRules />, document.body));
  });
  afterEach(async () => {
    await act(() => render(null, document.body));
    settingsStore.update({ permissionRules: [] });
  });

  const labels = () => [...document.querySelectorAll('.rule-item .remembered-label')].map((e) => e.textContent);
  const button = (name: string) => document.querySelector<HTMLButtonElement>(`button[aria-label="${name}"]`)!;
  const type = (selector: string, value: string) => {
    const el = document.querySelector<HTMLInputElement | HTMLSelectElement>(selector)!;
    el.value = value;
    el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
  };
  // Lets the save's answer and the renders it causes finish.
  const settle = () => act(() => new Promise<void>((done) => setTimeout(done, 0)));
  const saved = () => invoke.mock.calls.filter(([c]) => c === 'settings:save').map(([, args]) => args);

  it('lists the rules in order with named buttons, and moves one with the focus following it', async () => {
    expect(labels()).toEqual(['execute_command "git" (prefix): allow', 'execute_command "rm *" (glob): deny']);
    expect(button('Move rule 1 up').disabled).toBe(true);
    expect(button('Move rule 2 down').disabled).toBe(true);
    await act(async () => button('Move rule 2 up').click());
    await settle();
    expect(saved()).toEqual([{ permissionRules: [rm, git] }]);
    expect(labels()).toEqual(['execute_command "rm *" (glob): deny', 'execute_command "git" (prefix): allow']);
    // Up is disabled at the top, so the focus goes to the row's first enabled button.
    expect(document.activeElement?.closest('.rule-item')?.getAttribute('data-rule')).toBe('0');
    await act(async () => button('Remove rule 1').click());
    await settle();
    expect(saved()[1]).toEqual({ permissionRules: [git] });
    expect(labels()).toEqual(['execute_command "git" (prefix): allow']);
  });

  it('adds and edits a rule through the form', async () => {
    await act(async () => document.querySelector<HTMLButtonElement>('.add-rule')!.click());
    await settle();
    expect(document.activeElement?.id).toBe('rule-tool');
    await act(() => {
      type('#rule-tool', 'write_file');
      type('#rule-pattern', '/etc/**');
      type('#rule-match', 'glob');
      type('#rule-action', 'deny');
    });
    await act(async () => document.querySelector<HTMLButtonElement>('.rule-editor button[type="submit"]')!.click());
    await settle();
    const added: PermissionRule = { tool: 'write_file', pattern: '/etc/**', match: 'glob', action: 'deny' };
    expect(saved()).toEqual([{ permissionRules: [git, rm, added] }]);
    expect(document.querySelector('.rule-editor')).toBeNull();

    await act(async () => button('Edit rule 1').click());
    await settle();
    expect(document.querySelector<HTMLInputElement>('#rule-pattern')!.value).toBe('git');
    await act(() => type('#rule-pattern', 'git status'));
    await act(async () => document.querySelector<HTMLButtonElement>('.rule-editor button[type="submit"]')!.click());
    await settle();
    expect(saved()[1]).toEqual({ permissionRules: [{ ...git, pattern: 'git status' }, rm, added] });
  });

  it("shows the backend's refusal and keeps the form and the list as they were", async () => {
    refuse = 'Permission rule execute_command "rm (" (regex): deny: the pattern does not compile: missing ): rm (';
    await act(async () => document.querySelector<HTMLButtonElement>('.add-rule')!.click());
    await settle();
    await act(() => {
      type('#rule-tool', 'execute_command');
      type('#rule-pattern', 'rm (');
      type('#rule-match', 'regex');
      type('#rule-action', 'deny');
    });
    await act(async () => document.querySelector<HTMLButtonElement>('.rule-editor button[type="submit"]')!.click());
    await settle();
    expect(document.querySelector('.rule-editor [role="alert"]')?.textContent).toBe(refuse);
    expect(document.querySelector<HTMLInputElement>('#rule-pattern')!.value).toBe('rm (');
    expect(settingsStore.get().permissionRules).toEqual([git, rm]);
    expect(labels()).toHaveLength(2);
  });
});

it('the approval card answers "always" with the narrow rule chosen', async () => {
  const answer = vi.fn();
  const request = parseApprovalRequest({
    id: 'a1',
    name: 'execute_command',
    args: { command: 'git status' },
    rememberAs: 'execute_command:git',
    ruleChoices: [
      { rule: { tool: 'execute_command', pattern: '^git status$', match: 'regex', action: 'allow' }, label: 'execute_command "^git status$" (regex): allow' },
      { rule: git, label: 'execute_command "git" (prefix): allow' },
    ],
  })!;
  await act(() => render(<ApprovalCard request={request} answer={answer} focus={false} />, document.body));
  const choices = [...document.querySelectorAll<HTMLButtonElement>('button.rule-choice')];
  expect(choices.map((b) => b.textContent?.trim())).toEqual(['Always allow exactly this', 'Always allow "git …"']);
  await act(() => choices[1].click());
  expect(answer).toHaveBeenCalledWith('a1', 'always', 1);
  await act(() => render(null, document.body));
});
