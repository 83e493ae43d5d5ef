// The page against the real backend (`zarn-desk --web`): start-up, welcome panel, greeting,
// themes, settings, statistics, tabs and the input row's keys.
import { afterEach, describe, expect, it } from 'vitest';
import {
  type Browser,
  freshHome,
  landing,
  openPage,
  readSettings,
  shoot,
  startBackend,
  stopStarted,
  waitFor,
  writeSettings,
} from './harness';

afterEach(stopStarted);

async function open(options: Parameters<typeof startBackend>[0] = {}) {
  const backend = await startBackend(options);
  const browser = await openPage(backend.url);
  return { backend, browser, page: browser.page };
}

/** Problems the page reported: script errors and anything the security policy refused. */
function pageProblems(b: Browser): string[] {
  return b.console.filter((m) => /pageerror|Content Security Policy|Refused to/i.test(m));
}

describe('first start', () => {
  it('shows the welcome panel once; Get started stores the mark and opens the greeting', async () => {
    const home = freshHome();
    const { page, browser: b } = await open({ home });
    expect(await landing(page)).toBe('welcome');
    expect(await page.$('.mode-nav')).toBeNull();
    expect(await page.textContent('.onboard-title')).toBe('Welcome. I am Zarn.');
    expect(await page.$$eval('.onboard-feature-title', (els) => els.map((e) => e.textContent))).toEqual([
      'Multi-agent orchestration',
      'Screen-aware context',
      'Private memory',
      'Workflow builder',
      'Sandboxed execution',
      'Local-first',
    ]);
    await shoot(page, 'welcome-light');
    await page.click('text=Get started');
    await page.waitForSelector('.idle-panel');
    await page.waitForSelector('.mode-nav');
    await waitFor('the mark in the settings file', () => {
      try {
        return readSettings(home).onboardingDone === true;
      } catch {
        return false;
      }
    });
    expect(pageProblems(b)).toEqual([]);
  });

  it('does not show the welcome panel again after a restart', async () => {
    const home = freshHome();
    writeSettings(home, { onboardingDone: true });
    const { page, backend: be } = await open({ home });
    const loaded = await be.invoke('settings_load');
    if (loaded.body.ok && (loaded.body.result as Record<string, unknown>).onboardingDone !== true) {
      throw new Error(
        'settings_load does not return the onboardingDone member that the page wrote to the settings file, ' +
          'so the page cannot tell a restart from a first start (see ui/README.md, "First start").',
      );
    }
    expect(await landing(page)).toBe('greeting');
  });
});

describe('greeting and themes', () => {
  it.each([
    ['light', { theme: 'light' }, {}],
    ['dark', { theme: 'dark' }, {}],
    ['dark', { theme: 'light' }, { ZARN_THEME: 'dark' }],
  ] as const)('applies the %s theme (settings %j, environment %j)', async (theme, settings, env) => {
    const home = freshHome();
    writeSettings(home, { ...settings, onboardingDone: true });
    const { page, browser: b } = await open({ home, env });
    if ((await landing(page)) === 'welcome') await page.click('text=Get started');
    await page.waitForSelector('.idle-panel');
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe(
      theme === 'dark' ? 'dark' : null,
    );
    const ink = await page.$eval('.idle-greeting', (el) => getComputedStyle(el).color);
    expect(ink).toBe(theme === 'dark' ? 'rgb(233, 235, 243)' : 'rgb(18, 19, 23)');
    expect(await page.textContent('.idle-greeting')).toMatch(/^Good (morning|afternoon|evening|night)\. Zarn is ready\.$/);
    expect(await page.$$eval('.suggestion', (els) => els.map((e) => e.textContent))).toEqual([
      "What's on my screen?",
      'Show CPU and RAM usage',
      'List my Desktop files',
      "What's in my clipboard?",
      'Search the web for...',
      'Set a reminder',
    ]);
    // The fonts ship with the page and load from its own origin.
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      const loaded = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''));
      const files = performance
        .getEntriesByType('resource')
        .map((e) => e.name)
        .filter((n) => n.endsWith('.woff2'));
      return { loaded: [...new Set(loaded)].sort(), files, origin: location.origin };
    });
    expect(fonts.loaded).toEqual(['Inter Variable', 'JetBrains Mono Variable']);
    expect(fonts.files.length).toBeGreaterThan(1);
    for (const file of fonts.files) expect(file.startsWith(`${fonts.origin}/assets/`)).toBe(true);
    if (!('ZARN_THEME' in env)) await shoot(page, `greeting-${theme}`);
    expect(pageProblems(b)).toEqual([]);
  });
});

describe('settings through the bridge', () => {
  it('saves through settings:save and applies the stored theme after a reload', async () => {
    const home = freshHome();
    writeSettings(home, { onboardingDone: true });
    const { page } = await open({ home });
    await landing(page);
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBeNull();
    await page.evaluate(() => window.zarnDesk!.invoke('settings:save', { theme: 'dark' }));
    expect(readSettings(home).theme).toBe('dark');
    await page.reload();
    await landing(page);
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('dark');
  });

  it('round-trips facts and reports command errors as rejected text', async () => {
    const { page } = await open();
    await landing(page);
    const result = await page.evaluate(async () => {
      const z = window.zarnDesk!;
      await z.invoke('memory:appendFact', { fact: 'likes tea' });
      const facts = await z.invoke('memory:getFacts');
      const unknown = await z.invoke('no:suchCommand').then(
        () => 'resolved',
        (e: unknown) => typeof e,
      );
      return { facts, unknown, platform: z.platform };
    });
    expect(result).toEqual({ facts: { facts: ['likes tea'] }, unknown: 'string', platform: 'linux' });
  });
});

describe('title bar', () => {
  it('shows statistics from the backend and hears system:stats events', async () => {
    const { page } = await open();
    await landing(page);
    await page.waitForFunction(() => /^\d+%$/.test(document.querySelector('[data-stat="cpu"]')?.textContent ?? ''));
    expect(await page.textContent('[data-stat="ram"]')).toMatch(/^\d+\.\d\/\d+GB$/);
    expect(await page.textContent('[data-stat="os"]')).toBe('Linux');
    const colour = await page.$eval('[data-stat="cpu"]', (el) => getComputedStyle(el).color);
    expect(colour).not.toBe(await page.$eval('.stat-os', (el) => getComputedStyle(el).color));
    const event = await page.evaluate(
      () => new Promise<unknown>((resolve) => window.zarnDesk!.once('system:stats', resolve)),
    );
    expect(event).toMatchObject({ memTotalMB: expect.any(Number), memPercent: expect.any(Number) });
    expect(await page.textContent('.status-word')).toBe('ready');
    expect(await page.textContent('.profile-signin-btn')).toBe('Sign in');
  });
});

describe('tabs and input row', () => {
  it('switches tabs, each showing its own content', async () => {
    const home = freshHome();
    writeSettings(home, { onboardingDone: true });
    const { page } = await open({ home });
    if ((await landing(page)) === 'welcome') await page.click('text=Get started');
    for (const [tab, content] of [
      ['Running', '.running-tab'],
      ['Memory', '.memory-tab'],
      ['Workflows', '.workflows-tab'],
      ['Settings', '.settings-panel'],
    ]) {
      await page.click(`.mode-tab:text-is("${tab}")`);
      await page.waitForSelector(content);
      expect(await page.textContent('.mode-tab.active')).toBe(tab);
    }
    await page.click('.mode-tab:text-is("Ask")');
    await page.waitForSelector('.idle-panel');
  });

  it('Shift+Enter adds a line, Enter sends, and text of only spaces is not sent', async () => {
    const home = freshHome();
    writeSettings(home, { onboardingDone: true });
    const { page } = await open({ home });
    if ((await landing(page)) === 'welcome') await page.click('text=Get started');
    const input = page.locator('.palette-query');
    await expect.poll(() => page.evaluate(() => document.activeElement?.className)).toBe('palette-query');
    expect(await input.getAttribute('placeholder')).toBe('Ask Zarn anything…');
    await input.pressSequentially('   ');
    await input.press('Enter');
    expect(await page.$('.conversation')).toBeNull();
    await input.fill('');
    await input.pressSequentially('first line');
    await input.press('Shift+Enter');
    await input.pressSequentially('second line');
    expect(await input.inputValue()).toBe('first line\nsecond line');
    expect(await page.$('.conversation')).toBeNull();
    const grown = await input.evaluate((el) => el.getBoundingClientRect().height);
    expect(grown).toBeGreaterThan(24);
    await input.press('Enter');
    await page.waitForSelector('.msg-row.user');
    expect(await page.textContent('.msg-row.user .msg-text')).toBe('first line\nsecond line');
    expect(await input.inputValue()).toBe('');
    expect(await input.getAttribute('placeholder')).toBe('Ask me anything…');
  });
});
