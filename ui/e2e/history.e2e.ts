// Recorded conversations: one survives a reload, opens from the greeting panel and the history
// view, is found by search, continues in the same record, and exports as Markdown.
import { existsSync, readFileSync } from 'node:fs';
import { afterEach, expect, it } from 'vitest';
import { coreServiceEnv, landing, shootBothThemes, startDesk, startFakeServer, stopStarted, waitFor } from './harness';

afterEach(stopStarted);

interface Listed {
  conversations: { id: string; messageCount: number }[];
}

it('keeps a conversation across a reload, finds it, continues it and exports it', async () => {
  const fake = await startFakeServer();
  const { backend, page } = await startDesk({ settings: { onboardingDone: true, theme: 'light' }, env: coreServiceEnv(fake) });
  const answers = (n: number) =>
    page.waitForFunction(
      (count) => [...document.querySelectorAll('.msg-row.assistant .markdown')].filter((m) => m.textContent === 'Hello from Zarn Core.').length === count,
      n,
    );
  await page.fill('.palette-query', 'Plan the garden party');
  await page.press('.palette-query', 'Enter');
  await answers(1);
  const listed = async () => ((await backend.invoke('history_list', {})).body.result as Listed).conversations;
  await waitFor('the recorded conversation', async () => (await listed()).length === 1 && (await listed())[0].messageCount >= 2);

  await page.reload();
  await landing(page);
  const recent = page.locator('.recent-item');
  await recent.first().waitFor();
  expect(await recent.count()).toBe(1);
  expect(await recent.locator('.history-title').textContent()).toContain('garden party');
  await shootBothThemes(page, 'greeting-recent');

  await page.click('button[aria-label="History"]');
  const items = page.locator('.history-item');
  await items.first().waitFor();
  await shootBothThemes(page, 'history');
  await page.fill('input[aria-label="Search conversations"]', 'garden');
  await waitFor('the search to find it', async () => (await items.count()) === 1);
  await page.fill('input[aria-label="Search conversations"]', 'nothing-like-this');
  await page.waitForSelector('text=No conversation matches.');
  await page.fill('input[aria-label="Search conversations"]', '');
  await items.first().waitFor();

  await items.first().locator('button[aria-label="Export as Markdown"]').click();
  const note = await page.waitForSelector('.history-note');
  const path = ((await note.textContent()) ?? '').replace(/^Saved to /, '');
  expect(path.endsWith('.md')).toBe(true);
  expect(existsSync(path)).toBe(true);
  expect(readFileSync(path, 'utf8')).toContain('Plan the garden party');

  await items.first().locator('.history-open').click();
  await page.waitForSelector('.msg-row.user');
  expect(await page.textContent('.msg-row.user .msg-text')).toBe('Plan the garden party');
  await answers(1);
  await page.fill('.palette-query', 'And the music?');
  await page.press('.palette-query', 'Enter');
  await answers(2);
  const sent = await fake.requests('/api/chat/stream');
  expect(sent).toHaveLength(2);
  expect(sent[1].body).toContain('Plan the garden party');
  await waitFor('the continued record', async () => {
    const all = await listed();
    return all.length === 1 && all[0].messageCount >= 4;
  });

  await page.click('button[aria-label="History"]');
  await page.click('button:has-text("New conversation")');
  await page.waitForSelector('.idle-panel');
  expect(await page.$('.msg-row')).toBeNull();
});
