// Every view of the page, in both themes, checked with axe-core against the real backend and
// the scripted provider fake: nothing of impact "serious" or "critical" may be found. The page
// runs behind the desktop shell's message shape (answered by the real backend) so the test can
// also switch the window to the mini bar, which only a real window does by itself.
import AxeBuilder from '@axe-core/playwright';
import type { Page } from 'playwright-core';
import { afterEach, expect, it } from 'vitest';
import { coreServiceEnv, forwardingShell, setTheme, shoot, startDesk, startFakeServer, stopStarted, waitFor } from './harness';

afterEach(stopStarted);

const answer = (...texts: string[]) => ({ sse: { format: 'zarn-core', texts } });

const MARKDOWN = [
  '## Your folder\n\n',
  'Here is what I found, with a [guide](https://example.org/guide) and `inline code`:\n\n',
  '- first item\n- second item\n\n',
  '> a quoted line\n\n',
  // Longer than the window is wide: the block scrolls sideways.
  '```sh\nls -la ~/Downloads && du -sh ~/Downloads/* | sort -h | tail -n 20 | cut -c1-200 | tee ~/Downloads/listing-of-everything.txt | wc -l\n```\n\n',
  'Let me check it.',
  '<execute_command><command>echo checked</command></execute_command>',
].join('');

interface Finding {
  view: string;
  theme: string;
  rule: string;
  impact: string;
  targets: string[];
}

/** Runs axe over the page in both themes; returns what it found of impact serious or critical. */
async function audit(page: Page, view: string): Promise<Finding[]> {
  const found: Finding[] = [];
  for (const theme of ['light', 'dark'] as const) {
    await setTheme(page, theme);
    await shoot(page, `a11y-${view}-${theme}`);
    const result = await new AxeBuilder({ page }).analyze();
    for (const v of result.violations) {
      if (v.impact !== 'serious' && v.impact !== 'critical') continue;
      found.push({ view, theme, rule: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')).slice(0, 6) });
    }
  }
  await setTheme(page, 'light');
  return found;
}

it('finds no serious or critical accessibility fault in any view, in either theme', async () => {
  const fake = await startFakeServer();
  await fake.script('/api/chat/stream', [
    answer(MARKDOWN),
    answer('Done: the folder is **ready**.'),
    { status: 500, body: 'the model is overloaded' },
  ]);
  const { page, landed } = await startDesk({
    // No onboarding mark: the welcome panel shows first.
    settings: { theme: 'light', approvalMode: 'ask' },
    env: coreServiceEnv(fake),
    beforePage: async (backend) => {
      const created = await backend.invoke('workflow_create', {
        name: 'Morning news',
        prompt: 'Summarise the news of the day',
        schedule: { type: 'daily', hour: 8, minute: 30 },
        enabled: true,
      });
      expect(created.body.ok).toBe(true);
    },
    page: (backend) => ({ initScripts: [forwardingShell(backend.token)] }),
  });
  const findings: Finding[] = [];

  expect(landed).toBe('welcome');
  findings.push(...(await audit(page, 'welcome')));
  await page.click('text=Get started');
  await page.waitForSelector('.idle-panel');
  findings.push(...(await audit(page, 'greeting')));

  // A conversation: Markdown with code, an approval card, then the tool card and the answer.
  await page.fill('.palette-query', 'Check my folder');
  await page.press('.palette-query', 'Enter');
  await page.waitForSelector('.approval-card');
  findings.push(...(await audit(page, 'approval')));
  await page.keyboard.press('Enter');
  await page.waitForSelector('.tool-card[data-status="success"]');
  await page.waitForFunction(() => [...document.querySelectorAll('.msg-row.assistant .markdown')].some((m) => m.textContent?.includes('ready')));
  await page.waitForSelector('.stream-dots', { state: 'detached' });
  findings.push(...(await audit(page, 'conversation')));

  // The controls of a recorded conversation: the regenerate menu and the editor, open.
  await page.click('.msg-row.assistant .regen-more:not([disabled])');
  await page.waitForSelector('.regen-menu');
  findings.push(...(await audit(page, 'regenerate-menu')));
  await page.keyboard.press('Escape');
  await page.click('.msg-row.user .msg-edit');
  await page.waitForSelector('.msg-editor');
  findings.push(...(await audit(page, 'editor')));
  await page.keyboard.press('Escape');

  // The slash menu and the model picker, open.
  await page.fill('.palette-query', '/');
  await page.waitForSelector('.slash-menu .slash-item >> text=/Morning news');
  findings.push(...(await audit(page, 'slash-menu')));
  await page.fill('.palette-query', '');
  await page.click('.picker-btn');
  await page.waitForSelector('.picker-panel');
  findings.push(...(await audit(page, 'model-picker')));
  await page.keyboard.press('Escape');

  // Each tab; the run's steps are still listed on the Running tab.
  for (const [tab, ready] of [
    ['Running', '.task-progress'],
    ['Memory', '.memory-tab, .tab-panel'],
    ['Workflows', '.workflows-tab'],
    ['Settings', '.settings-panel'],
  ] as const) {
    await page.click(`.mode-tab:has-text("${tab}")`);
    await page.waitForSelector(ready);
    findings.push(...(await audit(page, tab.toLowerCase())));
  }
  await page.click('button[aria-label="History"]');
  await page.waitForSelector('.history-item');
  findings.push(...(await audit(page, 'history')));

  // An error row.
  await page.click('.mode-tab:has-text("Ask")');
  await page.fill('.palette-query', 'And again');
  await page.press('.palette-query', 'Enter');
  await page.waitForSelector('.msg-row.error');
  findings.push(...(await audit(page, 'error-row')));

  // The mini bar.
  await page.setViewportSize({ width: 300, height: 60 });
  await page.evaluate(() => window.__zarnDeskEvent!('window:modeChange', 'mini'));
  await page.waitForSelector('.mini-bar');
  findings.push(...(await audit(page, 'mini-bar')));

  expect(findings).toEqual([]);
  // Seventeen views, each audited twice: axe takes a few seconds a run on a busy machine.
}, 400_000);

it('holds every animation and transition still when the system asks for reduced motion', async () => {
  const { page } = await startDesk({ settings: { onboardingDone: true, theme: 'dark' } });
  const moving = () =>
    page.evaluate(() => ({
      animations: document.getAnimations().length,
      orb: getComputedStyle(document.querySelector('.palette-orb, .idle-orb')!).animationName,
      transition: getComputedStyle(document.querySelector('.mode-tab')!).transitionDuration,
    }));
  // Without the preference the orb turns, so the check below can tell the difference.
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await waitFor('the orb to turn', async () => (await moving()).animations > 0);
  expect((await moving()).transition).not.toBe('0s');

  await page.emulateMedia({ reducedMotion: 'reduce' });
  expect(await moving()).toEqual({ animations: 0, orb: 'none', transition: '0s' });
});
