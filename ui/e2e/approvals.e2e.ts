// Asking before acting, end to end: the real agent waits on the page's answer for each action,
// the card shows what will run in full, and "Always allow" lands in the settings list.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, expect, it } from 'vitest';
import {
  freshHome,
  landing,
  openPage,
  readSettings,
  scratchDir,
  shootBothThemes,
  startBackend,
  startFakeServer,
  stopStarted,
  waitFor,
  writeSettings,
} from './harness';

const answer = (...texts: string[]) => ({ sse: { format: 'zarn-core', texts } });
const command = (line: string) => answer(`<execute_command><command>${line}</command></execute_command>`);

afterEach(stopStarted);

it('asks before each action: Enter allows once, Esc denies, Always allow is remembered and removable', async () => {
  const fake = await startFakeServer();
  const scratch = scratchDir('approve');
  const target = join(scratch, 'notes.txt');
  const long = `echo first ${'word '.repeat(40)}end-of-command`;
  await fake.script('/api/chat/stream', [
    command(long),
    command('echo denied-by-key'),
    answer('All done.'),
    command('echo always-clicked'),
    command('echo asked-no-more'),
    answer(`<write_file><path>${target}</path><content>line one\nline two</content></write_file>`),
    answer('Finished.'),
  ]);
  const home = freshHome();
  writeSettings(home, { onboardingDone: true, theme: 'light', approvalMode: 'ask' });
  const backend = await startBackend({ home, env: { ZARN_ENDPOINT: fake.url, ZARN_CORE_API_KEY: 'e2e-core-key' } });
  const browser = await openPage(backend.url);
  const page = browser.page;
  await landing(page);
  const send = async (text: string) => {
    await page.fill('.palette-query', text);
    await page.press('.palette-query', 'Enter');
  };
  const answered = (text: string) =>
    page.waitForFunction(
      (t) => [...document.querySelectorAll('.msg-row.assistant .markdown')].some((m) => m.textContent?.includes(t)),
      text,
    );
  const toolCards = (status: string) => page.locator(`.tool-card[data-status="${status}"]`).count();

  await send('First task');
  const card = page.locator('.approval-card');
  await card.waitFor();
  expect(await card.locator('[data-arg="Command"] dd').textContent()).toBe(long);
  expect(await card.locator('.approval-remember').textContent()).toBe('"Always allow" covers every "echo …" command.');
  expect(await card.evaluate((el) => el === document.activeElement)).toBe(true);
  await shootBothThemes(page, 'approval-card');
  await page.keyboard.press('Enter');
  await waitFor('the allowed command to run', async () => (await toolCards('success')) === 1);

  await page.waitForSelector('.approval-card[data-tool="execute_command"]');
  expect(await card.locator('[data-arg="Command"] dd').textContent()).toBe('echo denied-by-key');
  // The next card has the keys as soon as it shows.
  expect(await card.evaluate((el) => el === document.activeElement)).toBe(true);
  await page.keyboard.press('Escape');
  await waitFor('the denied command to be reported', async () => (await toolCards('error')) === 1);
  await answered('All done.');
  const third = (await fake.requests('/api/chat/stream'))[2];
  expect(third.body).toContain('The user declined this action.');

  await send('Second task');
  await card.waitFor();
  await page.click('.approval-card button:has-text("Always allow")');
  // The next echo runs without asking: had it asked, the run would still be waiting.
  await waitFor('both echo commands to run', async () => (await toolCards('success')) === 2);
  await waitFor('the remembered approval in the settings file', () =>
    (readSettings(home).approvedTools as string[] | undefined)?.includes('execute_command:echo'),
  );

  await page.waitForSelector('.approval-card[data-tool="write_file"]');
  expect(await card.locator('[data-arg="Path"] dd').textContent()).toBe(target);
  expect(await card.locator('[data-arg="Content"] dd').textContent()).toBe('line one\nline two');
  await shootBothThemes(page, 'approval-card-write');
  await page.click('.approval-card button:has-text("Deny")');
  await waitFor('the denied write to be reported', async () => (await toolCards('error')) === 1);
  await answered('Finished.');
  expect(existsSync(target)).toBe(false);
  expect(await card.count()).toBe(0);

  await page.click('.mode-tab:has-text("Settings")');
  const row = page.locator('.remembered-item[data-key="execute_command:echo"]');
  await row.waitFor();
  expect(await row.locator('.remembered-label').textContent()).toBe('Commands: echo …');
  expect(await page.getAttribute('button[aria-label="Ask before acting"]', 'aria-checked')).toBe('true');
  await row.scrollIntoViewIfNeeded();
  await shootBothThemes(page, 'settings-approvals');
  await row.locator('button').click();
  await row.waitFor({ state: 'detached' });
  await waitFor('the removal in the settings file', () =>
    Array.isArray(readSettings(home).approvedTools) && !(readSettings(home).approvedTools as string[]).includes('execute_command:echo'),
  );
});
