// The conversation end to end: the page, the real backend's agent loop and the scripted
// provider fake. The page sends provider "zarn-auto", so the backend reaches the fake as its
// core service (ZARN_ENDPOINT, ZARN_CORE_API_KEY). Each scripted answer stalls after its
// chunks until the test releases it, so every in-between state is observed, not raced.
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, expect, it } from 'vitest';
import {
  coreServiceEnv,
  freshHome,
  landing,
  openPage,
  readSettings,
  scratchDir,
  shoot,
  shootBothThemes,
  startBackend,
  startDesk,
  startFakeServer,
  stopStarted,
  waitFor,
  writeSettings,
} from './harness';

const sse = (text: string) => ({ data: `data: ${JSON.stringify({ text })}\n\n` });

afterEach(stopStarted);

it('streams an answer with reasoning and a tool card from the real agent', async () => {
  const fake = await startFakeServer();
  const home = freshHome();
  writeSettings(home, { onboardingDone: true, theme: 'light' });
  const backend = await startBackend({
    home,
    env: coreServiceEnv(fake),
  });
  const probe = await backend.invoke('agent_stop');
  if (probe.status === 404) {
    throw new Error(
      'the backend has no agent yet (agent_stop answers 404); this test needs agent_start/agent_stop ' +
        'and "agent:event" events, with provider "zarn-auto" reaching ZARN_ENDPOINT',
    );
  }

  // The tool waits for a gate file, so the card is seen running before it turns green.
  const scratch = scratchDir('tool');
  const gate = join(scratch, 'gate');
  const command = `while [ ! -e '${gate}' ]; do sleep 0.05; done; echo finished`;
  await fake.script('/api/chat/stream', [
    {
      chunks: [
        sse('<thinking>I should check the folder first.</thinking>'),
        sse('Let me look '),
        sse('at the folder.'),
        sse(`<execute_command><command>${command}</command></execute_command>`),
      ],
      stall: 'body',
    },
    { chunks: [sse(' Done: the folder '), sse('**is ready**.')], stall: 'body' },
  ]);

  const browser = await openPage(backend.url);
  const page = browser.page;
  if ((await landing(page)) === 'welcome') await page.click('text=Get started');
  const input = page.locator('.palette-query');
  await input.pressSequentially('Check my folder');
  await input.press('Shift+Enter');
  expect(await page.$('.msg-row.user')).toBeNull();
  await input.press('Backspace');
  await input.press('Enter');

  // First turn, held open after its chunks: reasoning, the first pieces and the pulsing dots.
  await page.waitForSelector('.reasoning');
  expect(await page.textContent('.reasoning-text')).toBe('I should check the folder first.');
  await page.waitForFunction(
    () => document.querySelector('.msg-row.assistant .markdown')?.textContent === 'Let me look at the folder.',
  );
  expect(await page.isVisible('.msg-row.assistant .stream-dots')).toBe(true);
  expect(await input.isDisabled()).toBe(true);
  const sent = await fake.requests('/api/chat/stream');
  expect(sent[0].body).toContain('Check my folder');

  // The turn ends; its tool call runs until the gate opens.
  await fake.release();
  await page.waitForSelector('.tool-card[data-tool="execute_command"][data-status="running"]');
  expect(await page.textContent('.tool-card .tool-summary')).toMatch(/^while \[ ! -e /);
  writeFileSync(gate, '');
  await page.waitForSelector('.tool-card[data-tool="execute_command"][data-status="success"]');
  expect(await page.textContent('.tool-card .tool-duration')).toMatch(/^\d+ms$/);

  // Second turn: its pieces are appended to the same answer while the dots still pulse.
  await page.waitForFunction(() =>
    /^Let me look at the folder\.\s*Done: the folder is ready\.$/.test(
      document.querySelector('.msg-row.assistant .markdown')?.textContent ?? '',
    ),
  );
  expect(await page.isVisible('.msg-row.assistant .stream-dots')).toBe(true);
  await page.click('.tool-card[data-tool="execute_command"]');
  await page.waitForSelector('.tool-output');
  expect(await page.textContent('.tool-output')).toContain('finished');
  await shoot(page, 'agent-conversation-streaming');

  await fake.release();
  await page.waitForSelector('.stream-dots', { state: 'detached' });
  await page.waitForSelector('.reasoning', { state: 'detached' });
  expect(await input.isDisabled()).toBe(false);
  expect(await page.$$('.msg-row.assistant')).toHaveLength(1);
  expect(existsSync(gate)).toBe(true);
  await shoot(page, 'agent-conversation');
});

it('shows the run\'s error text after the message, with a way to the settings', async () => {
  const fake = await startFakeServer();
  // The core service answers, but nobody is signed in: the agent refuses with a sentence for the user.
  const { page } = await startDesk({
    settings: { onboardingDone: true, theme: 'light' },
    env: { ZARN_ENDPOINT: fake.url },
    credentials: 'none',
  });
  await page.fill('.palette-query', 'Hello there');
  await page.press('.palette-query', 'Enter');

  await page.waitForSelector('.msg-row.error');
  expect(await page.$$eval('.conversation .msg-row', (rows) => rows.map((r) => r.getAttribute('data-role')))).toEqual([
    'user',
    'error',
  ]);
  expect(await page.textContent('.msg-error-text')).toBe(
    'Not logged in. Click "Login with Tolva" in Settings, or set a direct provider API key.',
  );
  // The error is drawn in the theme's red.
  const [ink, red] = await page.evaluate(() => {
    const probe = document.createElement('span');
    probe.style.color = 'var(--red-text)';
    document.body.append(probe);
    const colours = [getComputedStyle(document.querySelector('.msg-error-text')!).color, getComputedStyle(probe).color];
    probe.remove();
    return colours;
  });
  expect(ink).toBe(red);
  // A newcomer is told how to get any answer at all: a provider with its key, or a local server.
  expect(await page.textContent('.msg-error-hint')).toContain('choose "Local model server"');
  expect(await fake.requests('/api/chat/stream')).toEqual([]);
  await shootBothThemes(page, 'conversation-error');

  await page.click('.msg-row.error .error-action');
  await page.waitForSelector('.settings-panel');
  expect(await page.textContent('.mode-tab.active')).toBe('Settings');
});

it('a message sent on the welcome panel completes the welcome and shows the conversation', async () => {
  const fake = await startFakeServer();
  const { home, page, landed } = await startDesk({ env: coreServiceEnv(fake), credentials: 'none' });
  expect(landed).toBe('welcome');
  await page.fill('.palette-query', 'Hi Zarn');
  await page.press('.palette-query', 'Enter');

  await page.waitForSelector('.onboard-panel', { state: 'detached' });
  await page.waitForSelector('.mode-nav');
  expect(await page.textContent('.msg-row.user .msg-text')).toBe('Hi Zarn');
  await page.waitForFunction(
    () => document.querySelector('.msg-row.assistant .markdown')?.textContent === 'Hello from Zarn Core.',
  );
  await waitFor('the welcome mark in the settings file', () => readSettings(home).onboardingDone === true);
});
