import { describe, expect, it } from 'vitest';
import { conversationMeta, conversationTitle, historyNotice, historyTime, parseConversations, parseHistoryStatus, parseMessages } from '../src/lib/history';

const now = new Date(2026, 11, 15, 14, 30);
const at = (...parts: [number, number, number, number, number]) => new Date(...parts).getTime();

describe('history list formatting', () => {
  it.each([
    [at(2026, 11, 15, 9, 5), '09:05'],
    [at(2026, 11, 14, 23, 59), 'Yesterday 23:59'],
    [at(2026, 2, 3, 10, 0), 'Mar 3'],
    [at(2025, 2, 3, 10, 0), 'Mar 3, 2025'],
  ])('%s is shown as %s', (time, text) => expect(historyTime(time, now)).toBe(text));

  it.each([
    ['  Plan\n the   party ', 'Plan the party'],
    ['   ', 'Untitled conversation'],
  ])('title %j reads %j', (title, shown) => expect(conversationTitle({ title })).toBe(shown));

  it.each([
    [1, '14:00 · 1 message'],
    [4, '14:00 · 4 messages'],
  ])('%i messages: %s', (messageCount, meta) =>
    expect(conversationMeta({ id: 'c', title: '', createdAt: 0, updatedAt: at(2026, 11, 15, 14, 0), messageCount }, now)).toBe(meta),
  );

  it('reads lists and messages, leaving out malformed rows', () => {
    expect(parseConversations({ conversations: [{ id: 'a', title: 'T', createdAt: 1, updatedAt: 2, messageCount: 3 }, { title: 'no id' }] })).toEqual([
      { id: 'a', title: 'T', createdAt: 1, updatedAt: 2, messageCount: 3 },
    ]);
    expect(parseConversations(null)).toEqual([]);
    expect(parseMessages({ messages: [{ role: 'user', content: 'hi', createdAt: 5 }, { role: 'system', content: 'x' }, { role: 'tool', content: 'ok', toolName: 'read_file' }] })).toEqual([
      { role: 'user', content: 'hi', createdAt: 5, toolName: undefined },
      { role: 'tool', content: 'ok', createdAt: 0, toolName: 'read_file' },
    ]);
  });
});

describe('history status', () => {
  it.each([
    [{ state: 'ok', reason: '' }, null],
    [{ state: 'notRecording', reason: 'disk I/O error' }, 'New messages are not being saved to the history (disk I/O error).'],
    [{ state: 'notRecording', reason: ' ' }, 'New messages are not being saved to the history.'],
    [
      { state: 'unavailable', reason: 'database is locked' },
      'History is unavailable (database is locked). Conversations are not saved until Zarn Vezu is started again.',
    ],
    [{ state: 'broken' }, null],
    [null, null],
  ])('%j reads %j', (raw, text) => expect(historyNotice(parseHistoryStatus(raw))).toBe(text));
});
