// A long answer streamed through the real backend, cut into chunks of different sizes, ends up
// drawn exactly as the same answer sent in one piece, and as it is drawn again when the
// conversation is read back from the history.
import { afterEach, expect, it } from 'vitest';
import { coreServiceEnv, landing, startDesk, startFakeServer, stopStarted } from './harness';

afterEach(stopStarted);

const sse = (text: string) => ({ data: `data: ${JSON.stringify({ text })}\n\n` });

// Headings, loose and tight lists, ordered lists across blank lines, fences holding blank lines
// and fence-like text, quotes, indented code, breaks and inline marks.
const ANSWER = Array.from({ length: 6 }, (_, n) =>
  [
    `## Step ${n + 1}: what to check`,
    '',
    `The **service** keeps its settings in \`config-${n}.json\`; read them *before* changing anything.`,
    '',
    '- a tight item',
    '- another one',
    '',
    '- now the list is loose',
    '',
    '1. first',
    '',
    '2) second',
    '',
    '```bash',
    `systemctl status example-${n}.service`,
    '',
    '~~~ not the end',
    '```',
    '',
    '> a quote',
    '> over two lines',
    '',
    '    indented code',
    '',
    '    still code',
    '',
    '---',
    '',
    'Use ```x``` inline, then [a link](https://example.org/docs) and the end.',
    '',
  ].join('\n'),
).join('\n');

const chunked = (size: number) => {
  const parts = [];
  for (let at = 0; at < ANSWER.length; at += size) parts.push(sse(ANSWER.slice(at, at + size)));
  return parts;
};

it('draws a long answer the same however it was cut into chunks', async () => {
  const fake = await startFakeServer();
  await fake.script('/api/chat/stream', [
    { chunks: [sse(ANSWER)] },
    { chunks: chunked(1) },
    { chunks: chunked(7) },
    { chunks: chunked(64) },
  ]);
  const { page } = await startDesk({
    settings: { onboardingDone: true, theme: 'light' },
    env: coreServiceEnv(fake),
  });
  const answers = () => page.$$eval('.msg-row.assistant .markdown', (all) => all.map((m) => m.innerHTML));
  for (let turn = 1; turn <= 4; ++turn) {
    await page.fill('.palette-query', `Question ${turn}`);
    await page.press('.palette-query', 'Enter');
    await page.waitForFunction(
      (n) =>
        document.querySelectorAll('.msg-row.assistant').length === n && !document.querySelector('.stream-dots'),
      turn,
      { timeout: 60_000 },
    );
  }
  const drawn = await answers();
  expect(drawn).toHaveLength(4);
  expect(drawn[0]).toContain('<h2');
  expect(drawn[0]).toContain('systemctl status example-5.service');
  for (const other of drawn.slice(1)) expect(other).toBe(drawn[0]);

  // Opened again from the history, the answers are drawn once more from their whole text.
  await page.reload();
  await landing(page);
  await page.locator('.recent-item').first().click();
  await page.waitForFunction(() => document.querySelectorAll('.msg-row.assistant').length === 4, null, {
    timeout: 30_000,
  });
  for (const again of await answers()) expect(again).toBe(drawn[0]);
});
