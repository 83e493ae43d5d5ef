// "Try in a sandbox", end to end: the real agent runs the command once with its writes kept
// aside, the card lists what it would change with a diff, and Apply makes the changes real; a
// second trial is discarded and leaves the folder as it was. Settings shows what confines commands.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, expect, it } from 'vitest';
import { freshHome, landing, openPage, readSettings, scratchDir, shootBothThemes, startBackend, startFakeServer, stopStarted, waitFor, writeSettings } from './harness';

const answer = (...texts: string[]) => ({ sse: { format: 'zarn-core', texts } });
const command = (line: string) => answer(`<execute_command><command>${line}</command></execute_command>`);

afterEach(stopStarted);

it('tries a command in a sandbox, shows its changes, applies them, and discards a second trial', async () => {
  const work = scratchDir('trial');
  writeFileSync(join(work, 'edit.txt'), 'one\ntwo\nthree\n');
  writeFileSync(join(work, 'gone.txt'), 'bye\n');
  const changes = `cd ${work} && printf 'new\\n' > added.txt && sed -i s/two/TWO/ edit.txt && rm gone.txt && echo tried`;
  const fake = await startFakeServer();
  await fake.script('/api/chat/stream', [
    command(changes),
    answer('Applied.'),
    command(`cd ${work} && rm edit.txt`),
    answer('Discarded.'),
  ]);
  const home = freshHome();
  writeSettings(home, { onboardingDone: true, theme: 'light', approvalMode: 'ask', sandboxWritableFolders: [work] });
  const backend = await startBackend({ home, env: { ZARN_ENDPOINT: fake.url, ZARN_CORE_API_KEY: 'e2e-core-key' } });
  const page = (await openPage(backend.url)).page;
  await landing(page);
  const send = async (text: string) => {
    await page.fill('.palette-query', text);
    await page.press('.palette-query', 'Enter');
  };

  await send('Tidy the notes');
  const trying = page.locator('.approval-card button.try-btn');
  await trying.waitFor();
  await trying.click();
  const card = page.locator('.trial-card');
  await card.waitFor();
  const kinds = await card.locator('.trial-change').evaluateAll((rows) => rows.map((r) => `${r.getAttribute('data-kind')} ${r.querySelector('.trial-path')?.textContent}`));
  expect(kinds.sort()).toEqual([`added ${work}/added.txt`, `deleted ${work}/gone.txt`, `modified ${work}/edit.txt`]);
  expect(await card.locator('.diff-line.del').allTextContents()).toContain('-two\n');
  expect(await card.locator('.diff-line.add').allTextContents()).toEqual(expect.arrayContaining(['+TWO\n', '+new\n']));
  // Nothing real has changed yet.
  expect(readFileSync(join(work, 'edit.txt'), 'utf8')).toBe('one\ntwo\nthree\n');
  expect(existsSync(join(work, 'added.txt'))).toBe(false);
  await shootBothThemes(page, 'trial-card');
  await card.locator('button:has-text("Apply")').click();
  await page.waitForFunction(() => [...document.querySelectorAll('.msg-row.assistant .markdown')].some((m) => m.textContent?.includes('Applied.')));
  expect(readFileSync(join(work, 'edit.txt'), 'utf8')).toBe('one\nTWO\nthree\n');
  expect(readFileSync(join(work, 'added.txt'), 'utf8')).toBe('new\n');
  expect(existsSync(join(work, 'gone.txt'))).toBe(false);
  const fedBack = (await fake.requests('/api/chat/stream'))[1].body;
  expect(fedBack).toContain('tried');
  expect(fedBack).toContain('applied its 3 changes');

  await send('Remove the edit');
  await trying.waitFor();
  await trying.click();
  await card.waitFor();
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => [...document.querySelectorAll('.msg-row.assistant .markdown')].some((m) => m.textContent?.includes('Discarded.')));
  expect(existsSync(join(work, 'edit.txt'))).toBe(true);
  expect((await fake.requests('/api/chat/stream'))[3].body).toContain('discarded');

  // Settings: the level, what confines commands here, and the writable folder.
  await page.click('.mode-tab:has-text("Settings")');
  await page.click('.sandbox-levels button[data-level="workspace"]');
  const mechanism = page.locator('.sandbox-mechanism');
  await mechanism.waitFor();
  expect(await mechanism.textContent()).toMatch(/Confined here by Landlock \(version \d+\)\./);
  await waitFor('the level in the settings file', () => readSettings(home).commandSandbox === 'workspace');
  expect(await page.locator('.sandbox-settings [data-folder]').getAttribute('data-folder')).toBe(work);
  await page.locator('.sandbox-settings').scrollIntoViewIfNeeded();
  await shootBothThemes(page, 'settings-sandbox');
});
