// Copy, the slash menu and versions (edit, regenerate, the arrows between versions) end to end:
// the page, the real backend with its history and the scripted provider fake.
import type { Page } from 'playwright-core';
import { afterEach, expect, it } from 'vitest';
import { freshHome, landing, openPage, shootBothThemes, startBackend, startFakeServer, stopStarted, waitFor, writeSettings } from './harness';

afterEach(stopStarted);

const answer = (...texts: string[]) => ({ sse: { format: 'zarn-core', texts } });

async function send(page: Page, text: string) {
  await page.fill('.palette-query', text);
  await page.press('.palette-query', 'Enter');
}

/** The texts of the answers shown, in order, once no answer streams. */
async function settledAnswers(page: Page): Promise<string[]> {
  await page.waitForSelector('.stream-dots', { state: 'detached' });
  return page.$$eval('.msg-row.assistant .markdown', (rows) => rows.map((r) => r.textContent ?? ''));
}

it('copies a code block\'s code alone, and the slash menu inserts a saved workflow\'s prompt', async () => {
  const fake = await startFakeServer();
  await fake.script('/api/chat/stream', [answer('Run this:\n\n```sh\ndu -sh ~/Downloads\n```\n\nThen tell me.')]);
  const home = freshHome();
  writeSettings(home, { onboardingDone: true, theme: 'light' });
  const backend = await startBackend({ home, env: { ZARN_ENDPOINT: fake.url, ZARN_CORE_API_KEY: 'e2e-core-key' } });
  const created = await backend.invoke('workflow_create', {
    name: 'Morning news',
    prompt: 'Summarise the news of the day in five lines',
    schedule: { type: 'daily', hour: 8, minute: 0 },
    enabled: true,
  });
  expect(created.body.ok).toBe(true);
  const browser = await openPage(backend.url, { permissions: ['clipboard-read', 'clipboard-write'] });
  const page = browser.page;
  await landing(page);

  await send(page, 'How big is my Downloads folder?');
  await page.waitForSelector('.md-code-block');
  await settledAnswers(page);
  await page.click('.md-code-block button[aria-label="Copy code"]');
  await page.waitForSelector('.md-code-block .copy-status:text("Copied")');
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('du -sh ~/Downloads\n');
  await page.click('.msg-row.assistant button[aria-label="Copy answer"]');
  await waitFor('the answer on the clipboard', async () =>
    (await page.evaluate(() => navigator.clipboard.readText())) === 'Run this:\n\n```sh\ndu -sh ~/Downloads\n```\n\nThen tell me.',
  );

  // The menu, by the keyboard alone: "/" opens it, typing narrows it, Enter inserts the prompt.
  const input = page.locator('.palette-query');
  await input.focus();
  await page.keyboard.type('/morn');
  await page.waitForSelector('.slash-item[aria-selected="true"] >> text=/Morning news');
  await shootBothThemes(page, 'slash-menu');
  await page.keyboard.press('Enter');
  expect(await input.inputValue()).toBe('Summarise the news of the day in five lines');
  expect(await page.$('.slash-menu')).toBeNull();
  // It was inserted, not sent.
  expect(await page.$$('.msg-row.user')).toHaveLength(1);
});
