// The Running, Memory, Workflows and Settings tabs against the real backend: the agent and the
// workflow runs reach the scripted provider fake as their core service (ZARN_ENDPOINT,
// ZARN_CORE_API_KEY). Scripted answers stall until the test releases them and tools wait for
// gate files, so every in-between state is observed, not raced.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import {
  type BackendOptions,
  buildDir,
  type FakeServer,
  freshHome,
  landing,
  openPage,
  privateKeyringAvailable,
  readSettings,
  scratchDir,
  shoot,
  shootBothThemes,
  startBackend,
  startFakeServer,
  stopStarted,
  waitFor,
  writeSettings,
} from './harness';

const sse = (text: string) => ({ data: `data: ${JSON.stringify({ text })}\n\n` });

// The test's scripted core service, started by its first `openApp`.
let fake: FakeServer | null = null;
afterEach(async () => {
  await stopStarted();
  fake = null;
});

/** Starts the backend (with the fake as its core service unless told otherwise) and the page. */
async function openApp(options: BackendOptions & { withFake?: boolean; theme?: string } = {}) {
  const home = options.home ?? freshHome();
  if (!options.home) {
    writeSettings(home, { onboardingDone: true, theme: options.theme ?? 'light' });
  }
  const env = { ...options.env };
  if (options.withFake !== false) {
    fake ??= await startFakeServer();
    // The providers' hosts too: choosing a provider lists its models, which must stay on this machine.
    Object.assign(env, {
      ZARN_ENDPOINT: fake.url,
      ZARN_CORE_API_KEY: 'e2e-core-key',
      ANTHROPIC_BASE_URL: fake.url,
      OPENAI_BASE_URL: fake.url,
      GEMINI_BASE_URL: fake.url,
      OPENROUTER_BASE_URL: fake.url,
    });
  }
  const backend = await startBackend({ ...options, home, env });
  const browser = await openPage(backend.url);
  await landing(browser.page);
  return { page: browser.page, home, backend, browser };
}

async function openTab(page: Page, tab: string) {
  await page.click(`.mode-tab:text-is("${tab}")`);
  await page.waitForSelector('.mode-tab.active:text-is("' + tab + '")');
}

/** Nothing may stick out of the 800 px window sideways. */
async function expectNoSidewaysOverflow(page: Page) {
  const wide = await page.evaluate(() =>
    [...document.querySelectorAll('.palette-content *')]
      .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5)
      .map((el) => `${el.tagName.toLowerCase()}.${el.className}`),
  );
  expect(wide).toEqual([]);
  const scroller = await page.$eval('.tab-panel', (el) => el.scrollWidth - el.clientWidth);
  expect(scroller).toBeLessThanOrEqual(0);
}

const text = (page: Page, selector: string) => page.textContent(selector).then((t) => t ?? '');

describe('running tab', () => {
  it('follows a real agent run with two tool calls step by step', async () => {
    const { page } = await openApp();
    const dir = scratchDir('gates');
    const gate = (n: number) => join(dir, `gate${n}`);
    const command = (n: number) => `while [ ! -e '${gate(n)}' ]; do sleep 0.05; done; echo step${n} finished`;
    await fake!.script('/api/chat/stream', [
      {
        chunks: [
          sse('Checking two things. '),
          sse(`<execute_command><command>${command(1)}</command></execute_command>`),
          sse(`<execute_command><command>${command(2)}</command></execute_command>`),
        ],
        stall: 'body',
      },
      { chunks: [sse('Both are done.')], stall: 'body' },
    ]);

    await openTab(page, 'Running');
    expect(await text(page, '.tab-empty-title')).toBe('No task running');
    expect(await text(page, '.tab-empty-sub')).toBe('Ask Zarn something to get started');
    expect(await page.getAttribute('.palette-query', 'placeholder')).toBe('Ask Zarn anything…');
    await shootBothThemes(page, 'tab-running-empty');

    await page.fill('.palette-query', 'Check both gates');
    await page.press('.palette-query', 'Enter');

    // The first answer streams and holds: one "Generating response…" step, the clock running.
    await page.waitForSelector('.step.generating');
    expect(await text(page, '.step.generating .step-title')).toBe('Generating response…');
    expect(await text(page, '.badge')).toBe('Running');
    expect(await text(page, '.task-title')).toBe('Zarn is thinking…');
    expect(await text(page, '.task-sub')).toBe('0 actions · 0 succeeded · 0 running');
    expect(await page.$('.task-progress')).toBeNull();
    await page.waitForFunction(() => /^00:0[1-9] elapsed$/.test(document.querySelector('.task-elapsed')?.textContent ?? ''));

    // The answer ends; its first call runs until its gate opens.
    await fake!.release();
    await page.waitForSelector('.step[data-status="running"]');
    expect(await page.$('.step.generating')).toBeNull();
    expect(await text(page, '.task-sub')).toBe('1 action · 0 succeeded · 1 running');
    expect(await page.$eval('.task-progress-fill', (el) => (el as HTMLElement).style.width)).toBe('0%');
    expect(await text(page, '.step.running .step-name')).toBe('execute_command');
    expect(await text(page, '.step.running .step-detail')).toBe(Array.from(command(1)).slice(0, 80).join(''));

    writeFileSync(gate(1), '');
    await page.waitForFunction(() => document.querySelector('.task-sub')?.textContent === '2 actions · 1 succeeded · 1 running');
    expect(await page.$eval('.task-progress-fill', (el) => (el as HTMLElement).style.width)).toBe('50%');
    expect(await page.$$eval('.step', (els) => els.map((e) => e.className))).toEqual(['step done', 'step running']);
    expect(await text(page, '.step.done .step-output')).toContain('step1 finished');
    expect(await text(page, '.step.done .step-duration')).toMatch(/^\d+ms$/);
    expect(await text(page, '.step.done .status-pill')).toBe('success');
    await shootBothThemes(page, 'tab-running');

    writeFileSync(gate(2), '');
    await page.waitForFunction(() => document.querySelector('.task-sub')?.textContent === '2 actions · 2 succeeded · 0 running');
    expect(await page.$eval('.task-progress-fill', (el) => (el as HTMLElement).style.width)).toBe('100%');
    // The second answer still streams, so the run is still on.
    expect(await text(page, '.badge')).toBe('Running');
    await fake!.release();
    await page.waitForFunction(() => document.querySelector('.badge')?.textContent === 'Done');
    expect(await page.$('.task-elapsed')).toBeNull();
    expect(await text(page, '.task-title')).toBe('Task complete');
    expect(await page.getAttribute('.palette-query', 'placeholder')).toBe('What should I do next?');
    await shootBothThemes(page, 'tab-running-done');
  });
});

describe('memory tab', () => {
  it('adds a fact that the next run carries in its system prompt', async () => {
    const { page, home } = await openApp();
    await openTab(page, 'Memory');
    await page.waitForSelector('.tab-empty-title:text-is("No facts saved yet")');
    const field = page.locator('.memory-bar input');
    expect(await field.getAttribute('placeholder')).toBe('Tell Zarn something to remember…');
    expect(await page.isDisabled('.memory-bar button')).toBe(true);
    await shootBothThemes(page, 'tab-memory-empty');

    const fact = 'My favourite editor is Helix';
    await field.fill(fact);
    await field.press('Enter');
    await page.waitForSelector('.fact');
    expect(await page.$$eval('.fact-index', (els) => els.map((e) => e.textContent))).toEqual(['fact #1']);
    expect(await field.inputValue()).toBe('');
    const long = `I keep ${'very '.repeat(55)}long notes, and this one checks wrapping: ${'x'.repeat(20)}`;
    expect(long.length).toBeGreaterThanOrEqual(300);
    await field.fill(long);
    await page.click('.memory-bar button');
    await page.waitForSelector('.fact-index:text-is("fact #2")');
    expect(readSettings(home).userFacts).toEqual([fact, long]);
    await expectNoSidewaysOverflow(page);
    await shootBothThemes(page, 'tab-memory');

    // The facts survive leaving the tab.
    await openTab(page, 'Ask');
    await openTab(page, 'Memory');
    await page.waitForSelector('.fact-index:text-is("fact #2")');

    await page.fill('.palette-query', 'What do you know about me?');
    await page.press('.palette-query', 'Enter');
    const sent = await waitFor('the run to reach the provider', async () => (await fake!.requests('/api/chat/stream'))[0]);
    const body = JSON.parse(sent.body) as { messages: { role: string; content: string }[] };
    const system = body.messages.find((m) => m.role === 'system');
    expect(system?.content).toContain(fact);
    expect(system?.content).toContain(long);
  });
});

describe('workflows tab', () => {
  it('creates a daily workflow, runs it now, toggles and deletes it', async () => {
    const { page, backend: b } = await openApp();
    await openTab(page, 'Workflows');
    await page.waitForSelector('.tab-empty-title:text-is("No workflows yet")');
    expect(await text(page, '.wf-count')).toBe('0 workflows');
    expect(await text(page, '.try-box')).toBe('Try: "Show CPU and RAM usage"Schedule: Every hour');
    await shootBothThemes(page, 'tab-workflows-empty');

    await page.click('button:text-is("+ New Workflow")');
    await page.waitForSelector('.wf-form');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('wf-name');
    expect(await page.textContent('.wf-header .small-btn')).toBe('Cancel');
    await page.click('button:text-is("Create Workflow")');
    expect(await text(page, '.form-error')).toBe('Name is required');

    const prompt = `${'Summarise my morning: calendar, mail and the weather. '.repeat(36)}${'z'.repeat(60)}`;
    expect(prompt.length).toBeGreaterThanOrEqual(2000);
    await page.fill('#wf-name', '  Morning briefing ');
    await page.fill('#wf-prompt', prompt);
    await page.selectOption('#wf-schedule', 'daily');
    await page.fill('input[aria-label="Hour"]', '7');
    await page.fill('input[aria-label="Minute"]', '75');
    expect(await page.inputValue('input[aria-label="Minute"]')).toBe('59');
    await page.fill('input[aria-label="Minute"]', '30');
    await shootBothThemes(page, 'tab-workflows-form');
    await page.click('button:text-is("Create Workflow")');
    await page.waitForSelector('.wf-row');
    expect(await page.$('.wf-form')).toBeNull();
    expect(await text(page, '.wf-count')).toBe('1 workflow · 1 active');
    expect(await text(page, '.wf-name')).toBe('Morning briefing');
    expect(await text(page, '.wf-schedule')).toBe('Daily at 07:30');
    expect(await text(page, '.wf-next')).toMatch(/^next: in (\d+h|\d+m|<1m)$/);
    expect(await page.$('.wf-last')).toBeNull();
    expect(await text(page, '.status-tag')).toBe('idle');

    // Run now: running (the answer holds), then success with the output, and the row opens.
    await fake!.script('/api/chat/stream', [{ chunks: [sse('All clear: '), sse('nothing on the calendar.')], stall: 'body' }]);
    await page.click('button[title="Run now"]');
    await page.waitForSelector('.wf-running');
    expect(await text(page, '.wf-running')).toBe('Running workflow…');
    expect(await text(page, '.status-tag')).toBe('running');
    expect(await page.isDisabled('button[title="Run now"]')).toBe(true);
    await waitFor('the workflow run to reach the provider', async () => (await fake!.requests('/api/chat/stream')).length === 1);
    await fake!.release();
    await page.waitForSelector('.wf-row[data-status="success"] .wf-output');
    expect(await text(page, '.wf-output')).toBe('All clear: nothing on the calendar.');
    expect(await text(page, '.wf-result-caption')).toBe('LAST RESULT (SUCCESS) · just now');
    expect(await text(page, '.wf-last')).toBe('last: just now');
    expect(await text(page, '.wf-prompt')).toBe(prompt);
    await expectNoSidewaysOverflow(page);
    await shootBothThemes(page, 'tab-workflows');

    // Closed, the row shows its last result on one line.
    await page.click('.wf-detail .link-btn');
    await page.waitForSelector('.wf-peek');
    expect(await text(page, '.wf-peek .caption')).toBe('LAST RESULT · click to expand');
    await shootBothThemes(page, 'tab-workflows-closed');

    await page.click('.wf-row .switch');
    await page.waitForSelector('.wf-row .switch[aria-checked="false"]');
    expect(await text(page, '.wf-count')).toBe('1 workflow');
    const listed = (await b.invoke('workflow_list')).body.result as { enabled: boolean }[];
    expect(listed.map((w) => w.enabled)).toEqual([false]);

    await page.click('.wf-row button[title="Delete"]');
    await page.waitForSelector('.tab-empty-title:text-is("No workflows yet")');
    expect((await b.invoke('workflow_list')).body.result).toEqual([]);
  });
});

describe('settings tab', () => {
  const secret = 'sk-ant-e2e-0123456789-secret';

  /** The tab as a person checks it after each start: provider, key state, theme, opacity, switches. */
  async function expectSavedState(page: Page) {
    await openTab(page, 'Settings');
    await page.waitForSelector('.provider-btn.active[data-provider="anthropic"]');
    await page.waitForSelector('.provider-key .settings-note:has-text("Key configured")');
    expect(await page.getAttribute('input[aria-label="Anthropic (Claude) API key"]', 'placeholder')).toBe(
      'Key saved - paste a new one to replace',
    );
    expect(await page.getAttribute(':root', 'data-theme')).toBe('dark');
    expect(await text(page, '.opacity-value')).toBe('60%');
    expect(await page.getAttribute('.feature-row[data-field="lipSyncEnabled"] .switch', 'aria-checked')).toBe('false');
    expect(await page.getAttribute('.feature-row[data-field="telemetryEnabled"] .switch', 'aria-checked')).toBe('true');
    expect(await page.content()).not.toContain(secret);
  }

  it.skipIf(!privateKeyringAvailable())(
    'keeps the provider, key state, theme, opacity and switches across a reload and a restart',
    async () => {
      const keyringDir = scratchDir('keyring');
      const first = await openApp({ credentials: 'private', keyringDir });
      const { home, backend: b } = first;
      let page = first.page;
      await openTab(page, 'Settings');
      expect(await page.$$eval('.settings-title', (els) => els.map((e) => e.textContent))).toEqual([
        'Zarn Core Connection',
        'AI Provider',
        'Ask Before Acting',
        'Sandbox',
        'Tool Servers',
        'Knowledge',
        'This desktop',
        'History',
        'Theme',
        'Window Opacity',
        'Features',
        'Privacy',
      ]);
      expect(await page.$$eval('.provider-btn .provider-label', (els) => els.map((e) => e.textContent))).toEqual([
        'Zarn Auto (free)',
        'Anthropic (Claude)',
        'OpenAI (GPT-4o)',
        'Google Gemini',
        'OpenRouter',
        'Local model server',
      ]);
      // The switches (This desktop's rows, which load apart, have a test of their own).
      expect(await page.$$eval('.feature-row[data-field] .feature-label', (els) => els.map((e) => e.textContent))).toEqual([
        'Ask before acting',
        'Save conversation history',
        'Voice & Wake Word',
        '3D Face Animation',
        'Emotion Reactions',
        'Lip Sync',
        'Always on Top',
        'Start at Login',
        'Send Crash Reports',
      ]);
      // The core key comes from the environment here, so the account shows as connected.
      await page.waitForSelector('.connected-box:has-text("Connected via Tolva")');
      expect(await page.getAttribute('.palette-query', 'placeholder')).toBe('Ask Zarn anything…');
      await shootBothThemes(page, 'tab-settings');

      await page.click('.provider-btn[data-provider="anthropic"]');
      const key = page.locator('input[aria-label="Anthropic (Claude) API key"]');
      expect(await key.getAttribute('placeholder')).toBe('sk-ant-…');
      await key.fill('sk-ant-half-typed');
      await page.click('.provider-btn[data-provider="openai"]');
      expect(await page.inputValue('input[aria-label="OpenAI (GPT-4o) API key"]')).toBe('');
      await page.click('.provider-btn[data-provider="anthropic"]');
      expect(await key.inputValue()).toBe('');
      await key.fill(`  ${secret}  `);
      await page.click('.provider-key button:text-is("Save")');
      await page.waitForSelector('.provider-key .settings-note:has-text("Key configured")');
      expect(await key.inputValue()).toBe('');
      expect(await page.$('.provider-key .form-error')).toBeNull();
      await page.$eval('.provider-grid', (el) => el.scrollIntoView({ block: 'start' }));
      await shootBothThemes(page, 'tab-settings-provider');

      // The key lives in the keyring only: not in the settings file, not in what the page reads.
      const fileText = readFileSync(join(home, '.zarn', 'desk-config.json'), 'utf8');
      expect(fileText).not.toContain(secret);
      expect(JSON.parse(fileText).defaultProvider).toBe('anthropic');
      const view = await b.invoke('settings_load');
      expect(JSON.stringify(view.body)).not.toContain(secret);
      expect(view.body.result).toMatchObject({ apiKeysConfigured: { anthropic: true } });

      // Theme, opacity and a feature switch, each written to the settings file.
      await page.click('.theme-btn:text-is("Dark")');
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      await page.locator('.slider').fill('0.6');
      expect(await text(page, '.opacity-value')).toBe('60%');
      await page.click('.feature-row[data-field="lipSyncEnabled"] .switch');
      await page.click('.feature-row[data-field="telemetryEnabled"] .switch');
      await waitFor('the settings file to hold the changes', () => {
        const saved = readSettings(home);
        return (
          saved.theme === 'dark' &&
          saved.windowOpacity === 0.6 &&
          saved.lipSyncEnabled === false &&
          saved.telemetryEnabled === true
        );
      });

      // A long endpoint is cut cleanly in its field and saved.
      const endpoint = `http://127.0.0.1:9/${'a-very-long-path-segment/'.repeat(8)}api`;
      await page.fill('input[aria-label="Zarn Core endpoint"]', endpoint);
      await page.press('input[aria-label="Zarn Core endpoint"]', 'Enter');
      await page.waitForSelector('.field-row button:has-text("Saved")');
      expect(await page.inputValue('input[aria-label="Zarn Core endpoint"]')).toBe('');
      await waitFor('the endpoint in the settings file', () => readSettings(home).endpoint === endpoint);
      await expectNoSidewaysOverflow(page);
      await page.$eval('.tab-panel', (el) => el.scrollTo(0, el.scrollHeight));
      await shootBothThemes(page, 'tab-settings-bottom');

      await page.reload();
      await landing(page);
      await expectSavedState(page);

      await first.browser.close();
      await b.stop();
      ({ page } = await openApp({ home, credentials: 'private', keyringDir, withFake: false }));
      await expectSavedState(page);
    },
  );

  it('shows the backend\'s words when no credential store can keep a key', async () => {
    const { page } = await openApp({ credentials: 'none', withFake: false });
    await openTab(page, 'Settings');
    await page.click('.provider-btn[data-provider="openai"]');
    const key = page.locator('input[aria-label="OpenAI (GPT-4o) API key"]');
    expect(await key.getAttribute('placeholder')).toBe('sk-…');
    await key.fill('sk-no-store');
    await page.click('.provider-key button:text-is("Save")');
    await page.waitForSelector('.provider-key .form-error');
    expect(await text(page, '.provider-key .form-error')).toMatch(/^Credential store unavailable/);
    expect(await page.$('.provider-key .settings-note')).toBeNull();
    expect(await key.inputValue()).toBe('sk-no-store');
    await shoot(page, 'tab-settings-key-refused');
  });
});

describe('tool servers in the settings tab', () => {
  const fakeMcp = join(buildDir, 'tests', 'zarn-fake-mcp-server');

  it('shows each server of mcp.json with its status and tools, and switches tools and servers', async () => {
    const home = freshHome();
    writeSettings(home, { onboardingDone: true, theme: 'light' });
    // One server that works and one that dies at start, printing why.
    writeFileSync(
      join(home, '.zarn', 'mcp.json'),
      JSON.stringify({ mcpServers: { tools: { command: fakeMcp }, broken: { command: fakeMcp, args: ['--exit-at-start'] } } }),
    );
    const { page, backend: b } = await openApp({ home, withFake: false });
    await openTab(page, 'Settings');
    await page.waitForSelector('.tool-server[data-server="tools"] .tool-server-status[data-tone="ok"]');
    const ready = await text(page, '.tool-server[data-server="tools"] .tool-server-status');
    expect(ready).toMatch(/^Ready · \d+ tools$/);
    await page.waitForSelector('.tool-server[data-server="broken"] .tool-server-status[data-tone="bad"]', { timeout: 30_000 });
    expect(await text(page, '.tool-server[data-server="broken"] .tool-server-stderr')).not.toBe('');
    await page.$eval('.tool-servers', (el) => el.scrollIntoView({ block: 'start' }));
    await shootBothThemes(page, 'settings-tool-servers');

    // A tool switched off here is off for the agent, and the page only ever switches.
    await page.click('.tool-server[data-server="tools"] summary');
    await page.click('.tool-server[data-server="tools"] li[data-tool="echo"] .switch');
    await page.waitForSelector('.tool-server[data-server="tools"] li[data-tool="echo"] .switch[aria-checked="false"]');
    expect(await text(page, '.tool-server[data-server="tools"] summary')).toMatch(/^\d+ tools, 1 off$/);
    const listed = (await b.invoke('mcp_list')).body.result as { servers: { name: string; enabled: boolean; tools: { name: string; enabled: boolean }[] }[] };
    expect(listed.servers.find((s) => s.name === 'tools')!.tools.find((t) => t.name === 'echo')!.enabled).toBe(false);

    await page.click('.tool-server[data-server="tools"] > .feature-row .switch');
    await page.waitForSelector('.tool-server[data-server="tools"] .tool-server-status:text-is("Off")');
    const after = (await b.invoke('mcp_list')).body.result as { servers: { name: string; enabled: boolean }[] };
    expect(after.servers.find((s) => s.name === 'tools')!.enabled).toBe(false);
    // mcp.json itself is never rewritten by the page.
    expect(JSON.parse(readFileSync(join(home, '.zarn', 'mcp.json'), 'utf8')).mcpServers.tools).toEqual({ command: fakeMcp });

    await page.click('.tool-server[data-server="tools"] > .feature-row .switch');
    await page.waitForSelector('.tool-server[data-server="tools"] .tool-server-status[data-tone="ok"]', { timeout: 30_000 });
  });

  it('says where to add servers when there are none', async () => {
    const { page } = await openApp({ withFake: false });
    await openTab(page, 'Settings');
    await page.waitForSelector('.tool-servers-head .settings-note');
    expect(await text(page, '.tool-servers-head .settings-note')).toMatch(/^No tool servers yet: add them to .*mcp\.json, then reload\.$/);
  });
});
