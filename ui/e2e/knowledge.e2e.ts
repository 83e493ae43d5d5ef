// Knowledge folders end to end: a folder of the user's documents added from Settings, its
// indexing followed to the end, a search tried from the section, and an agent run whose model
// searches the folder and cites a passage as a link to the file.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import AxeBuilder from '@axe-core/playwright';
import type { Page } from 'playwright-core';
import { afterEach, expect, it } from 'vitest';
import { coreServiceEnv, freshHome, landing, openPage, scratchDir, setTheme, shootBothThemes, startBackend, startFakeServer, stopStarted, waitFor, writeSettings } from './harness';

const answer = (...texts: string[]) => ({ sse: { format: 'zarn-core', texts } });

afterEach(stopStarted);

/** What axe finds of impact serious or critical in one part of the page, in both themes. */
async function accessibilityFaults(page: Page, selector: string): Promise<string[]> {
  const found: string[] = [];
  for (const theme of ['light', 'dark'] as const) {
    await setTheme(page, theme);
    const result = await new AxeBuilder({ page }).include(selector).analyze();
    for (const v of result.violations)
      if (v.impact === 'serious' || v.impact === 'critical') found.push(`${theme} ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }
  await setTheme(page, 'light');
  return found;
}

/** Keeps the knowledge events the backend sends, as the page receives them. */
async function recordProgress(page: Page): Promise<() => Promise<{ folder: string; done: number; total: number }[]>> {
  type Bridge = { on(event: string, callback: (payload: unknown) => void): () => void };
  type Held = { __progress?: unknown[]; zarnDesk?: Bridge };
  await page.evaluate(() => {
    const w = window as unknown as Held;
    w.__progress = [];
    w.zarnDesk!.on('knowledge:progress', (payload) => w.__progress!.push(payload));
  });
  return () => page.evaluate(() => (window as unknown as Held).__progress as { folder: string; done: number; total: number }[]);
}

it('indexes a folder added in Settings, searches it, and cites a passage the model found as a link', async () => {
  const docs = scratchDir('knowledge');
  writeFileSync(
    join(docs, 'launch.md'),
    '# Launch plan\n\nThe quarzite launch moves to the third week of March.\nThe venue stays the harbour hall.\n',
  );
  writeFileSync(join(docs, 'budget.txt'), 'Budget for the year: travel, hardware and the harbour hall rent.\n');
  mkdirSync(join(docs, 'src'));
  writeFileSync(join(docs, 'src', 'ledger.ts'), 'export function reconcileLedgerEntries(rows: number[]): number {\n  return rows.length;\n}\n');
  // Skipped by default: nothing under it may be counted.
  mkdirSync(join(docs, 'node_modules'));
  writeFileSync(join(docs, 'node_modules', 'dep.js'), 'quarzite');

  const fake = await startFakeServer();
  const cited = `The launch moves to the third week of March [launch.md:3-4](file://${docs}/launch.md#L3).`;
  await fake.script('/api/chat/stream', [answer('<search_knowledge><query>quarzite launch</query></search_knowledge>'), answer(cited)]);
  const home = freshHome();
  writeSettings(home, { onboardingDone: true, theme: 'light' });
  const backend = await startBackend({ home, env: coreServiceEnv(fake) });
  const page = (await openPage(backend.url, { viewport: { width: 800, height: 900 } })).page;
  await landing(page);
  const progress = await recordProgress(page);

  // Settings → Knowledge: empty at first, with the search in use named.
  await page.click('.mode-tab:has-text("Settings")');
  const section = page.locator('.knowledge');
  await section.waitFor();
  await section.scrollIntoViewIfNeeded();
  expect(await section.locator('.knowledge-empty').count()).toBe(1);
  expect(await section.locator('.knowledge-search-kind').textContent()).toBe('Word search (no meaning search: your provider offers no embeddings)');

  // A path that is no folder is refused in the backend's words and stays in the field.
  const field = section.locator('input[aria-label="Folder to index"]');
  await field.fill(join(docs, 'launch.md'));
  await field.press('Enter');
  await section.locator('.form-error').waitFor();
  expect(await section.locator('.form-error').textContent()).toBe(`"${join(docs, 'launch.md')}" is not a folder`);
  expect(await field.inputValue()).toBe(join(docs, 'launch.md'));

  await field.fill(docs);
  await section.locator('.knowledge-add button:has-text("Add")').click();
  const entry = section.locator(`.knowledge-folder[data-folder="${docs}"]`);
  await entry.waitFor();
  expect(await field.inputValue()).toBe('');
  // The pass settles: ready, no bar, the three documents counted and the last progress complete.
  await waitFor('the folder to be indexed', async () => (await entry.getAttribute('data-state')) === 'ready');
  expect(await entry.locator('.knowledge-progress').count()).toBe(0);
  expect(await entry.locator('.knowledge-counts').textContent()).toMatch(/^ · 3 files · \d+ B · \d+ passages? · updated just now$/);
  // The progress events come on the same stream before the update that says ready.
  const events = (await progress()).filter((p) => p.folder === docs);
  expect(events.length).toBeGreaterThan(0);
  expect(events.at(-1)).toMatchObject({ done: 3, total: 3 });

  // Try a search from the section: a partial word of an identifier finds the code.
  const query = section.locator('input[aria-label="Search your knowledge folders"]');
  await query.fill('quarzite');
  await query.press('Enter');
  const results = section.locator('.knowledge-result');
  await results.first().waitFor();
  const where = (await results.first().locator('.knowledge-result-where').textContent())!;
  expect(where).toMatch(/^launch\.md:1-\d+ \(/);
  expect(where.slice(where.indexOf(' ('))).toBe(` (${docs}/launch.md:1)`);
  expect(await results.first().locator('.knowledge-result-text').textContent()).toContain('The quarzite launch moves');
  await query.fill('reconcileLedger');
  await query.press('Enter');
  await waitFor('the code to be found', async () => (await results.first().locator('.knowledge-result-where').textContent())?.startsWith('src/ledger.ts:'));
  await shootBothThemes(page, 'settings-knowledge');
  expect(await accessibilityFaults(page, '.knowledge')).toEqual([]);

  // The model searches the folder; the passage reaches it, and its answer cites the file.
  await page.click('.mode-tab:has-text("Ask")');
  await page.fill('.palette-query', 'When is the launch?');
  await page.press('.palette-query', 'Enter');
  const citation = page.locator('.msg-row.assistant .markdown .file-ref');
  await citation.waitFor();
  const fedBack = (await fake.requests('/api/chat/stream'))[1].body;
  expect(fedBack).toContain(`] ${docs}/launch.md:1-`);
  expect(fedBack).toContain('The quarzite launch moves to the third week of March.');
  expect(fedBack).not.toContain('node_modules');
  // A browser tab cannot open a file of the backend's computer: the path shows instead.
  expect(await citation.textContent()).toBe(`launch.md:3-4 (${docs}/launch.md:3)`);
  expect(await page.locator('.msg-row.assistant .markdown a').count()).toBe(0);
  await shootBothThemes(page, 'knowledge-citation');
  expect(await accessibilityFaults(page, '.msg-row.assistant')).toEqual([]);
});
