import { describe, expect, it } from 'vitest';
import { SLASH_COMMANDS, filterSlashItems, moveHighlight, slashQuery, workflowItems, type SlashItem } from '../src/lib/slash';

describe('slashQuery', () => {
  it.each([
    ['/', ''],
    ['/mo', 'mo'],
    ['/daily report', 'daily report'],
    ['', null],
    ['hello /new', null],
    [' /new', null],
    ['/new\nmore', null],
  ])('%j gives %j', (text, query) => {
    expect(slashQuery(text)).toBe(query);
  });
});

const names = (items: SlashItem[]) => items.map((i) => i.name);

describe('filterSlashItems', () => {
  const items: SlashItem[] = [
    ...SLASH_COMMANDS,
    ...workflowItems([
      { name: 'Morning news', prompt: 'Summarise the news' },
      { name: 'Remodel', prompt: 'Plan the kitchen' },
    ]),
  ];
  it.each([
    ['', ['new', 'model', 'mode', 'export', 'history', 'Morning news', 'Remodel']],
    ['mo', ['model', 'mode', 'Morning news', 'Remodel']],
    ['MODE', ['mode', 'model', 'Remodel']],
    ['news', ['Morning news']],
    ['x', ['export']],
    ['nothing', []],
  ])('%j lists the exact name, then names starting with it, then names containing it', (query, expected) => {
    expect(names(filterSlashItems(items, query))).toEqual(expected);
  });

  it('lists at most the given number of rows', () => {
    expect(filterSlashItems(items, '', 3)).toHaveLength(3);
  });
});

describe('workflowItems', () => {
  it('offers workflows with a name and a prompt, the name on one line, the prompt whole', () => {
    const items = workflowItems([
      { name: '  Daily\n  report ', prompt: 'Line one\nLine two' },
      { name: '', prompt: 'no name' },
      { name: 'No prompt', prompt: '   ' },
      { name: 7, prompt: 'not a name' },
      { name: 'Missing prompt' },
    ]);
    expect(items).toEqual([{ kind: 'prompt', name: 'Daily report', description: 'Workflow', prompt: 'Line one\nLine two', source: 'workflow' }]);
  });
});

describe('moveHighlight', () => {
  it.each([
    [0, 1, 3, 1],
    [2, 1, 3, 0],
    [0, -1, 3, 2],
    [1, -1, 3, 0],
    [0, 1, 0, 0],
  ])('from %i by %i in %i rows gives %i', (current, step, count, expected) => {
    expect(moveHighlight(current, step, count)).toBe(expected);
  });
});
