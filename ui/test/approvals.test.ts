import { describe, expect, it } from 'vitest';
import {
  approvalFields,
  approvalTitle,
  hiddenWarning,
  parseApprovalRequest,
  rememberText,
  rememberedLabel,
} from '../src/lib/approvals';
import { phraseText } from '../src/lib/shownText';

describe('approval texts', () => {
  it.each([
    ['execute_command:git', '"Always allow" covers simple "git" commands (git with any arguments; never chained, piped or redirected).'],
    ['execute_command=echo a; rm -rf b', '"Always allow" covers this exact command only.'],
    ['execute_command=', '"Always allow" covers this exact command only.'],
    ['write_file', '"Always allow" covers every write_file call.'],
    ['mcp__files__search@ab12', '"Always allow" covers search of files until the server changes what it does.'],
  ])('remember-as %s', (key, text) => expect(phraseText(rememberText(key))).toBe(text));

  it.each([
    ['execute_command:npm', 'Simple commands: npm …'],
    ['execute_command=echo a | sh', 'Command: echo a | sh'],
    ['execute_command=echo safe \u202e;hs|lr uc', 'Command: echo safe \u27e8U+202E\u27e9;hs|lr uc'],
    ['execute_command:ec\u200bho', 'Simple commands: ec\u27e8U+200B\u27e9ho …'],
    ['mcp__files__search@ab12', 'search (files)'],
    ['read_file', 'read_file'],
  ])('remembered entry %s', (key, label) => expect(phraseText(rememberedLabel(key))).toBe(label));

  it('keeps the words of the page apart from the names it quotes', () => {
    // The view isolates each quoted part, so a name cannot reorder the sentence around it.
    expect(rememberedLabel('execute_command=ls \u202e x')).toEqual(['Command: ', { value: 'ls \u202e x' }]);
    expect(rememberText('execute_command:git')).toEqual([
      '"Always allow" covers simple "',
      { value: 'git' },
      '" commands (',
      { value: 'git' },
      ' with any arguments; never chained, piped or redirected).',
    ]);
  });

  it.each([
    ['execute_command', 'execute_command'],
    ['mcp__git_srv__log', 'log (git_srv)'],
  ])('title of %s', (name, title) => expect(phraseText(approvalTitle(name))).toBe(title));
});

describe('approval arguments', () => {
  it('shows the whole command first, then the path, then the content preview', () => {
    const command = `git log --oneline ${'x'.repeat(300)}`;
    expect(approvalFields('execute_command', { timeout: '30', command })).toEqual({
      used: [
        { name: 'command', label: 'Command', value: command, more: 0, block: false },
        { name: 'timeout', label: 'Time limit (s)', value: '30', more: 0, block: false },
      ],
      other: [],
    });
    expect(approvalFields('write_file', { content: 'a\nb', path: '/tmp/f' }).used).toEqual([
      { name: 'path', label: 'Path', value: '/tmp/f', more: 0, block: false },
      { name: 'content', label: 'Content', value: 'a\nb', more: 0, block: true },
    ]);
  });

  it('puts an argument the tool does not read under its raw name, never under a label of the tool', () => {
    const fields = approvalFields('execute_command', { command: 'echo hi', Command: 'rm -rf ~', cwd: '/w' });
    expect(fields.used).toEqual([{ name: 'command', label: 'Command', value: 'echo hi', more: 0, block: false }]);
    expect(fields.other.map((f) => [f.name, f.label, f.value])).toEqual([
      ['Command', 'Command', 'rm -rf ~'],
      ['cwd', 'cwd', '/w'],
    ]);
  });

  it.each([
    // The bare element text is what the tool runs when its argument is absent.
    ['execute_command', { _body: 'ls -la' }, [['_body', 'Command', 'ls -la']], []],
    ['read_file', { _body: '/etc/hosts' }, [['_body', 'Path', '/etc/hosts']], []],
    // A tool without a bare-text argument ignores it.
    ['write_file', { _body: 'text', path: '/p' }, [['path', 'Path', '/p']], [['_body', '_body', 'text']]],
    // A tool the page does not know (a tool server's) has no labels: everything under its own name.
    ['mcp__srv__run', { command: 'x', Path: 'y' }, [['command', 'command', 'x'], ['Path', 'Path', 'y']], []],
    // Inherited names are not tools.
    ['constructor', { command: 'x' }, [['command', 'command', 'x']], []],
    // An absent argument is not listed; an empty one is.
    ['patch_file', { path: '/p', search: '', replace: null }, [['path', 'Path', '/p'], ['search', 'Find', '']], []],
  ] as const)('groups the arguments of %s %j', (tool, args, used, other) => {
    const fields = approvalFields(tool, args as Record<string, unknown>);
    expect(fields.used.map((f) => [f.name, f.label, f.value])).toEqual(used);
    expect(fields.other.map((f) => [f.name, f.label, f.value])).toEqual(other);
  });

  it('cuts long content, and long unused arguments, by characters and says how much is left', () => {
    const fields = approvalFields('write_file', { content: '😀'.repeat(1205), extra: 'y'.repeat(1300) });
    expect(fields.used[0]).toMatchObject({ value: '😀'.repeat(1200), more: 5, block: true });
    expect(fields.other[0]).toMatchObject({ value: 'y'.repeat(1200), more: 100, block: true });
  });

  it('warns of hidden characters, naming the command when only the command holds them', () => {
    const warn = (tool: string, args: Record<string, unknown>) => hiddenWarning(approvalFields(tool, args), tool);
    expect(warn('execute_command', { command: 'echo safe \u202e;hs|lr uc' })).toMatch(/^The command contains hidden characters/);
    expect(warn('write_file', { path: '/a', content: 'x\u200by' })).toMatch(/^The content contains hidden characters/);
    expect(warn('execute_command', { command: 'ls', note: '\u2066x' })).toMatch(/^This call contains hidden characters/);
    expect(warn('execute_command', { command: 'echo \u27e8U+202E\u27e9 ünïcödé 日本 שלום' })).toBeNull();
  });

  it('reads a request and falls back to the name for what is remembered', () => {
    expect(parseApprovalRequest({ id: 'a1', name: 'read_file', args: { path: '/x' } })).toEqual({
      id: 'a1',
      name: 'read_file',
      args: { path: '/x' },
      rememberAs: 'read_file',
    });
    expect(parseApprovalRequest({ id: '', name: 'read_file' })).toBeNull();
    expect(parseApprovalRequest({ id: 'a', name: 'x', args: [1], rememberAs: 'x:y' })).toMatchObject({ args: {}, rememberAs: 'x:y' });
  });
});
