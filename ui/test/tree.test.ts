import { describe, expect, it } from 'vitest';
import { parseTree, shownPath, siblingAt, siblingPosition, totalUsage, usageText, type ConversationTree } from '../src/lib/tree';

// u1 ─ a1
//    └ a2 ─ u2 ─ a3
// u1' (an edit of u1) ─ a4
const tree: ConversationTree = parseTree({
  leafId: 'a3',
  messages: [
    { id: 'u1', parentId: null, role: 'user', content: 'Hi', createdAt: 1 },
    { id: 'a1', parentId: 'u1', role: 'assistant', content: 'Hello', provider: 'zarn-auto', model: 'auto', createdAt: 2, usage: { inputTokens: 10, outputTokens: 2 } },
    { id: 'a2', parentId: 'u1', role: 'assistant', content: 'Hey', provider: 'openai', model: 'gpt-4o', createdAt: 3, usage: { inputTokens: 11, outputTokens: 3 } },
    { id: 'u2', parentId: 'a2', role: 'user', content: 'More', createdAt: 4 },
    { id: 'a3', parentId: 'u2', role: 'assistant', content: 'Sure', createdAt: 5 },
    { id: 'u1e', parentId: null, role: 'user', content: 'Hi there', createdAt: 6 },
    { id: 'a4', parentId: 'u1e', role: 'assistant', content: 'Hi!', createdAt: 7, usage: { inputTokens: 1000, outputTokens: 1234 } },
    { id: 'bad', parentId: null, role: 'system', content: 'x', createdAt: 8 },
    { parentId: null, role: 'user', content: 'no id', createdAt: 9 },
  ],
});
const ids = (t: ConversationTree) => shownPath(t).map((m) => m.id);
const find = (id: string) => tree.messages.find((m) => m.id === id)!;

describe('the conversation tree', () => {
  it('reads messages with ids and known roles, and numeric ids as text', () => {
    expect(tree.messages.map((m) => m.id)).toEqual(['u1', 'a1', 'a2', 'u2', 'a3', 'u1e', 'a4']);
    expect(parseTree({ messages: [{ id: 7, parentId: 3, role: 'user', content: 'x' }], leafId: 7 })).toMatchObject({
      leafId: '7',
      messages: [{ id: '7', parentId: '3' }],
    });
    expect(parseTree(null)).toEqual({ messages: [], leafId: null });
  });

  it.each([
    ['a3', ['u1', 'a2', 'u2', 'a3']],
    ['a1', ['u1', 'a1']],
    ['a4', ['u1e', 'a4']],
    // A leaf the tree does not hold shows the newest branch.
    ['gone', ['u1e', 'a4']],
    [null, ['u1e', 'a4']],
  ])('shows the path from the root to leaf %s', (leafId, expected) => {
    expect(ids({ ...tree, leafId })).toEqual(expected);
  });

  it('ends the walk at a loop in the parents instead of hanging', () => {
    const looped = parseTree({
      leafId: 'b',
      messages: [
        { id: 'a', parentId: 'b', role: 'user', content: '' },
        { id: 'b', parentId: 'a', role: 'assistant', content: '' },
      ],
    });
    expect(ids(looped)).toEqual(['a', 'b']);
  });

  it.each([
    ['a1', 1, 2],
    ['a2', 2, 2],
    ['u1', 1, 2],
    ['u1e', 2, 2],
    ['a3', 1, 1],
  ])('places %s at %i of %i among its siblings', (id, index, count) => {
    expect(siblingPosition(tree, find(id))).toMatchObject({ index, count });
  });

  it.each([
    ['a2', -1, 'a1'],
    ['a1', 1, 'a2'],
    ['u1e', -1, 'u1'],
    ['u1', 1, 'u1e'],
    ['a1', -1, null],
    ['a4', 1, null],
    ['a3', 1, null],
  ])('the sibling of %s by %i is %s', (id, step, sibling) => {
    expect(siblingAt(tree, find(id), step)?.id ?? null).toBe(sibling);
  });

  it('adds up the tokens of every answer in the tree', () => {
    expect(totalUsage(tree)).toEqual({ inputTokens: 1021, outputTokens: 1239 });
    expect(usageText(totalUsage(tree)!)).toBe('1,021 in · 1,239 out');
    expect(totalUsage(parseTree({ messages: [{ id: 'x', role: 'assistant', content: '' }] }))).toBeNull();
  });
});
