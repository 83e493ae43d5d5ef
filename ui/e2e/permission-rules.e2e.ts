// The permission rules in Settings, end to end: added, refused and fixed, moved and removed with
// the keyboard alone, each change landing in the settings file through the real backend.
import { afterEach, expect, it } from 'vitest';
import { readSettings, shootBothThemes, startDesk, stopStarted, waitFor } from './harness';

afterEach(stopStarted);

type Rule = { tool: string; pattern?: string; match: string; action: string };
/** The rules as the settings file holds them, each in one fixed member order. */
const rulesIn = (home: string) =>
  JSON.stringify(((readSettings(home).permissionRules ?? []) as Rule[]).map((r) => [r.tool, r.pattern, r.match, r.action]));
const same = (rules: Rule[]) => JSON.stringify(rules.map((r) => [r.tool, r.pattern, r.match, r.action]));

it('edits the rules with the keyboard and shows the refusal of a pattern that does not compile', async () => {
  const git = { tool: 'execute_command', pattern: 'git', match: 'prefix', action: 'allow' };
  const { home, page } = await startDesk({ settings: { onboardingDone: true, theme: 'light', approvalMode: 'ask', permissionRules: [git] } });
  await page.click('.mode-tab:has-text("Settings")');
  const rows = page.locator('.rule-item .remembered-label');
  await rows.first().waitFor();
  expect(await rows.allTextContents()).toEqual(['execute_command "git" (prefix): allow']);

  // Add a rule with the keyboard: the form takes the focus, Tab walks its fields.
  await page.focus('button.add-rule');
  await page.keyboard.press('Enter');
  await waitFor('the editor to take the focus', () => page.evaluate(() => document.activeElement?.id === 'rule-tool'));
  await page.keyboard.type('execute_command');
  await page.keyboard.press('Tab');
  await page.keyboard.type('rm (');
  await page.selectOption('#rule-match', 'regex');
  await page.selectOption('#rule-action', 'deny');
  await page.focus('#rule-pattern');
  await page.keyboard.press('Enter');
  const refusal = page.locator('.rule-editor [role="alert"]');
  await refusal.waitFor();
  expect(await refusal.textContent()).toBe(
    'Permission rule execute_command "rm (" (regex): deny: the pattern does not compile: missing ): rm (',
  );
  expect(rulesIn(home)).toBe(same([git]));
  await shootBothThemes(page, 'settings-rule-refused');

  // Fixed, it is saved at the end of the list.
  await page.fill('#rule-pattern', '^rm\\s');
  await page.focus('#rule-pattern');
  await page.keyboard.press('Enter');
  await page.locator('.rule-editor').waitFor({ state: 'detached' });
  const deny = { tool: 'execute_command', pattern: '^rm\\s', match: 'regex', action: 'deny' };
  await waitFor('the new rule in the settings file', () => rulesIn(home) === same([git, deny]));

  // Moved to the top with its named button, pressed from the keyboard; the focus follows it.
  await page.focus('button[aria-label="Move rule 2 up"]');
  await page.keyboard.press('Enter');
  await waitFor('the moved rule in the settings file', () => rulesIn(home) === same([deny, git]));
  const moved = ['execute_command "^rm\\\\s" (regex): deny', 'execute_command "git" (prefix): allow'];
  await waitFor('the list to show the moved rule first', async () => JSON.stringify(await rows.allTextContents()) === JSON.stringify(moved));
  await waitFor('the focus to follow the moved rule', () =>
    page.evaluate(() => document.activeElement?.closest('.rule-item')?.getAttribute('data-rule') === '0'),
  );
  await page.locator('.permission-rules').scrollIntoViewIfNeeded();
  await shootBothThemes(page, 'settings-rules');

  await page.focus('button[aria-label="Remove rule 2"]');
  await page.keyboard.press('Enter');
  await waitFor('the removal in the settings file', () => rulesIn(home) === same([deny]));
  await waitFor('the list to show one rule', async () => (await rows.count()) === 1);
  expect(await rows.allTextContents()).toEqual(['execute_command "^rm\\\\s" (regex): deny']);
});
