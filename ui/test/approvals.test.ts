import { describe, expect, it } from 'vitest';
import { approvalFields, approvalTitle, parseApprovalRequest, rememberText, rememberedLabel } from '../src/lib/approvals';

describe('approval texts', () => {
  it.each([
    ['execute_command:git', '"Always allow" covers every "git …" command.'],
    ['write_file', '"Always allow" covers every write_file call.'],
    ['mcp__files__search@ab12', '"Always allow" covers search of files until the server changes what it does.'],
  ])('remember-as %s', (key, text) => expect(rememberText(key)).toBe(text));

  it.each([
    ['execute_command:npm', 'Commands: npm …'],
    ['mcp__files__search@ab12', 'search (files)'],
    ['read_file', 'read_file'],
  ])('remembered entry %s', (key, label) => expect(rememberedLabel(key)).toBe(label));

  it.each([
    ['execute_command', 'execute_command'],
    ['mcp__git_srv__log', 'log (git_srv)'],
  ])('title of %s', (name, title) => expect(approvalTitle(name)).toBe(title));

  it('shows the whole command, then the path, then the content preview', () => {
    const command = `git log --oneline ${'x'.repeat(300)}`;
    expect(approvalFields({ content: 'a\nb', path: '/tmp/f', command, cwd: '/w' })).toEqual([
      { label: 'Command', value: command, block: false },
      { label: 'Path', value: '/tmp/f', block: false },
      { label: 'Folder', value: '/w', block: false },
      { label: 'Content', value: 'a\nb', block: true },
    ]);
  });

  it('cuts long content by characters and says how much is left', () => {
    const [f] = approvalFields({ content: '😀'.repeat(1205) });
    expect(f.value).toBe(`${'😀'.repeat(1200)}\n… 5 more characters`);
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
