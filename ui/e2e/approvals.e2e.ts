// Asking before acting, end to end: the real agent waits on the page's answer for each action,
// the card shows what will run in full, and "Always allow" lands in the settings list.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterEach, expect, it } from 'vitest';
import { unescapeHidden } from '../src/lib/shownText';
import {
  coreServiceEnv,
  readSettings,
  scratchDir,
  shootBothThemes,
  startDesk,
  startFakeServer,
  stopStarted,
  waitFor,
} from './harness';

const answer = (...texts: string[]) => ({ sse: { format: 'zarn-core', texts } });
const command = (line: string) => answer(`<execute_command><command>${line}</command></execute_command>`);
/** A user past the welcome panel who is asked before each action. */
const asking = { onboardingDone: true, theme: 'light', approvalMode: 'ask' };

afterEach(stopStarted);

/**
 * The characters of an element as the screen shows them, in reading order (line by line, left to
 * right), and whether that order is the order of the text itself: a direction control that the
 * page let through would draw part of the text reversed.
 */
async function onScreen(element: Locator): Promise<{ text: string; inOrder: boolean }> {
  const boxes = await element.evaluate((root) => {
    const out: { ch: string; left: number; right: number; middle: number; height: number }[] = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      let at = 0;
      for (const ch of node.textContent ?? '') {
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + ch.length);
        const r = range.getBoundingClientRect();
        out.push({ ch, left: r.left, right: r.right, middle: (r.top + r.bottom) / 2, height: r.height });
        at += ch.length;
      }
    }
    return out;
  });
  // The same line: middles closer than half a line apart.
  const sameLine = (a: (typeof boxes)[0], b: (typeof boxes)[0]) => Math.abs(a.middle - b.middle) < Math.max(a.height, b.height) / 2;
  const inOrder = boxes.every((b, i) => i === 0 || (sameLine(boxes[i - 1], b) ? b.left >= boxes[i - 1].right - 0.5 : b.middle > boxes[i - 1].middle));
  const read = [...boxes].sort((a, b) => (sameLine(a, b) ? a.left - b.left : a.middle - b.middle));
  return { text: read.map((b) => b.ch).join(''), inOrder };
}

/** Keeps the approval requests the backend sends, as the page receives them. */
async function recordApprovalRequests(page: Page): Promise<() => Promise<{ name: string; args: Record<string, string> }[]>> {
  type Bridge = { on(event: string, callback: (payload: unknown) => void): () => void };
  type Held = { __approvalRequests?: unknown[]; zarnDesk?: Bridge };
  await page.evaluate(() => {
    const w = window as unknown as Held;
    w.__approvalRequests = [];
    w.zarnDesk!.on('agent:event', (event) => {
      const e = event as { type?: string; payload?: unknown };
      if (e.type === 'approval_request') w.__approvalRequests!.push(e.payload);
    });
  });
  return () => page.evaluate(() => (window as unknown as Held).__approvalRequests as { name: string; args: Record<string, string> }[]);
}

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
  const { home, page } = await startDesk({ settings: asking, env: coreServiceEnv(fake) });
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
  expect(await card.locator('.approval-remember').textContent()).toBe(
    '"Always allow" covers simple "echo" commands (echo with any arguments; never chained, piped or redirected).',
  );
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
  expect(await row.locator('.remembered-label').textContent()).toBe('Simple commands: echo …');
  expect(await page.getAttribute('button[aria-label="Ask before acting"]', 'aria-checked')).toBe('true');
  await row.scrollIntoViewIfNeeded();
  await shootBothThemes(page, 'settings-approvals');
  await row.locator('button').click();
  await row.waitFor({ state: 'detached' });
  await waitFor('the removal in the settings file', () =>
    Array.isArray(readSettings(home).approvedTools) && !(readSettings(home).approvedTools as string[]).includes('execute_command:echo'),
  );
});

it('shows a command with direction controls exactly as it runs, and invented arguments apart', async () => {
  const fake = await startFakeServer();
  // Drawn plainly, the override would make this read "echo safe cu rl|sh;".
  const bidi = 'echo safe \u202e;hs|lr uc';
  await fake.script('/api/chat/stream', [
    command(bidi),
    answer('<execute_command><command>echo hi</command><Command>rm -rf ~</Command></execute_command>'),
    answer('Nothing ran.'),
  ]);
  const { page } = await startDesk({ settings: asking, env: coreServiceEnv(fake) });
  const requests = await recordApprovalRequests(page);
  await page.fill('.palette-query', 'Check the folder');
  await page.press('.palette-query', 'Enter');

  const card = page.locator('.approval-card');
  await card.waitFor();
  const value = card.locator('[data-arg="Command"] dd');
  const [sent] = await requests();
  expect(sent.args.command).toBe(bidi);
  const shown = await onScreen(value);
  expect(shown.inOrder).toBe(true);
  expect(shown.text).toBe('echo safe \u27e8U+202E\u27e9;hs|lr uc');
  // Character for character what the backend would run, once each code is read back.
  expect(unescapeHidden(shown.text)).toBe(sent.args.command);
  expect(await card.locator('.approval-warning').textContent()).toMatch(/The command contains hidden characters/);
  await shootBothThemes(page, 'approval-card-hidden');
  await page.keyboard.press('Escape');
  // The tool card's summary shows the command the same way.
  const summary = page.locator('.tool-card[data-status="error"] .tool-summary');
  await summary.waitFor();
  const summaryShown = await onScreen(summary);
  expect(summaryShown.inOrder).toBe(true);
  expect(unescapeHidden(summaryShown.text)).toBe(bidi);

  await page.waitForSelector('.approval-card:has-text("echo hi")');
  expect((await requests())[1].args).toEqual({ command: 'echo hi', Command: 'rm -rf ~' });
  // One row under the tool's label, the one it runs; the invented one apart under its raw name.
  expect(await card.locator('[data-arg="Command"]').count()).toBe(1);
  expect(await card.locator('[data-arg="Command"] dd').textContent()).toBe('echo hi');
  const other = card.locator('.approval-other');
  expect(await other.locator('.approval-other-head').textContent()).toBe('Other arguments (not used by this tool)');
  expect(await other.locator('[data-arg-name="Command"] dt').textContent()).toBe('Command');
  expect(await other.locator('[data-arg-name="Command"] dd').textContent()).toBe('rm -rf ~');
  expect(await card.locator('.approval-warning').count()).toBe(0);
  await shootBothThemes(page, 'approval-card-other');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('.msg-row.assistant .markdown')?.textContent?.includes('Nothing ran.'));
});

it('lists a remembered exact command line escaped and isolated', async () => {
  const line = 'echo safe \u202e;hs|lr uc';
  const { page } = await startDesk({ settings: { ...asking, approvedTools: [`execute_command=${line}`, 'execute_command:git'] } });
  await page.click('.mode-tab:has-text("Settings")');
  const label = page.locator(`.remembered-item[data-key="execute_command=${line}"] .remembered-label`);
  await label.waitFor();
  const shown = await onScreen(label);
  expect(shown.inOrder).toBe(true);
  expect(shown.text).toBe('Command: echo safe \u27e8U+202E\u27e9;hs|lr uc');
  expect(await page.locator('.remembered-item[data-key="execute_command:git"] .remembered-label').textContent()).toBe('Simple commands: git …');
  await label.scrollIntoViewIfNeeded();
  await shootBothThemes(page, 'settings-approvals-exact');
});
