// Copy, the slash menu and versions (edit, regenerate, the arrows between versions) end to end:
// the page, the real backend with its history and the scripted provider fake.
import type { Page } from 'playwright-core';
import { afterEach, expect, it } from 'vitest';
import { coreServiceEnv, shootBothThemes, startDesk, startFakeServer, stopStarted, waitFor, type FakeServer } from './harness';

afterEach(stopStarted);

const answer = (...texts: string[]) => ({ sse: { format: 'zarn-core', texts } });
const openaiAnswer = (...texts: string[]) => ({ sse: { format: 'openai', texts } });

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
  const { page } = await startDesk({
    settings: { onboardingDone: true, theme: 'light' },
    env: coreServiceEnv(fake),
    beforePage: async (backend) => {
      const created = await backend.invoke('workflow_create', {
        name: 'Morning news',
        prompt: 'Summarise the news of the day in five lines',
        schedule: { type: 'daily', hour: 8, minute: 0 },
        enabled: true,
      });
      expect(created.body.ok).toBe(true);
    },
    page: { permissions: ['clipboard-read', 'clipboard-write'] },
  });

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

/**
 * A backend whose default provider is the core service (the fake), with OpenAI (the same fake)
 * as the other provider a regenerated answer can be asked of, its model chosen in the settings.
 */
async function startWithTwoProviders(script: { core: unknown[]; openai?: unknown[] }, pageInit: string[] = []) {
  const fake: FakeServer = await startFakeServer();
  await fake.script('/api/chat/stream', script.core);
  if (script.openai) await fake.script('/v1/chat/completions', script.openai);
  const { backend, page } = await startDesk({
    settings: { onboardingDone: true, theme: 'light', providerModels: { openai: 'gpt-e2e-mini' } },
    env: { ...coreServiceEnv(fake), OPENAI_BASE_URL: fake.url, OPENAI_API_KEY: 'sk-e2e-openai' },
    page: { initScripts: pageInit },
  });
  return { fake, backend, page };
}

const versionOf = (page: Page, row: 'user' | 'assistant') => page.getAttribute(`.msg-row.${row} .branch-arrows`, 'aria-label');
/** Waits until the conversation was read back (its controls are there) and answers its texts. */
async function recorded(page: Page): Promise<{ user: string[]; answers: string[] }> {
  await page.waitForSelector('.msg-row.assistant .msg-regenerate:not([disabled])');
  return {
    user: await page.$$eval('.msg-row.user .msg-text', (rows) => rows.map((r) => r.textContent ?? '')),
    answers: await settledAnswers(page),
  };
}

it('keeps every version: regenerate and edit make ‹ 2/2 ›, the arrows show the earlier ones, another model is named', async () => {
  const { fake, page } = await startWithTwoProviders({
    core: [answer('First answer.'), answer('Second answer.'), answer('Answer to the edit.')],
    openai: [openaiAnswer('Answer from another model.')],
  });
  await send(page, 'Hello');
  expect(await recorded(page)).toEqual({ user: ['Hello'], answers: ['First answer.'] });
  expect(await page.$('.branch-arrows')).toBeNull();
  expect(await page.textContent('.msg-row.assistant .msg-meta')).toMatch(/^zarn-auto/);

  await page.click('.msg-row.assistant .msg-regenerate');
  await waitFor('the second version', async () => (await versionOf(page, 'assistant')) === 'Version 2 of 2');
  expect(await recorded(page)).toEqual({ user: ['Hello'], answers: ['Second answer.'] });
  expect(await page.textContent('.msg-row.assistant .branch-count')).toBe('2/2');

  await page.click('.msg-row.assistant .branch-prev');
  await waitFor('the first version again', async () => (await versionOf(page, 'assistant')) === 'Version 1 of 2');
  expect((await recorded(page)).answers).toEqual(['First answer.']);

  // Another provider and model, picked from the answer's menu.
  await page.click('.msg-row.assistant .regen-more');
  await page.click('.regen-menu [data-provider="openai"]');
  await waitFor('the third version', async () => (await versionOf(page, 'assistant')) === 'Version 3 of 3');
  expect((await recorded(page)).answers).toEqual(['Answer from another model.']);
  expect(await page.textContent('.msg-row.assistant .msg-meta')).toContain('gpt-e2e-mini');
  const asked = await fake.requests('/v1/chat/completions');
  expect(asked).toHaveLength(1);
  expect(JSON.parse(asked[0].body).model).toBe('gpt-e2e-mini');
  await shootBothThemes(page, 'conversation-versions');

  // Edit the question: the new version is answered, the old one stays one arrow away.
  await page.click('.msg-row.user .msg-edit');
  await page.fill('.msg-editor-text', 'Hello again');
  await page.click('.msg-editor button:has-text("Save and regenerate")');
  await waitFor('the edited version', async () => (await versionOf(page, 'user')) === 'Version 2 of 2');
  expect(await recorded(page)).toEqual({ user: ['Hello again'], answers: ['Answer to the edit.'] });
  const core = await fake.requests('/api/chat/stream');
  const last = core[core.length - 1].body;
  expect(last).toContain('Hello again');
  expect(last).not.toContain('First answer.');

  await page.click('.msg-row.user .branch-prev');
  await waitFor('the first question again', async () => (await versionOf(page, 'user')) === 'Version 1 of 2');
  expect(await recorded(page)).toEqual({ user: ['Hello'], answers: ['Answer from another model.'] });
});

// Counts the pointer's presses anywhere in the page; the keyboard's clicks do not count.
const pointerWatch = `(() => {
  window.__pointerEvents = 0;
  for (const type of ['pointerdown', 'mousedown', 'touchstart']) {
    addEventListener(type, (e) => { if (e.isTrusted) window.__pointerEvents++; }, true);
  }
})();`;

/** Presses Tab until the focus is on an element matching `selector`; fails after `limit` presses. */
async function tabTo(page: Page, selector: string, limit = 40): Promise<void> {
  for (let i = 0; i < limit; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${selector}`);
}
const focused = (page: Page, selector: string) => page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector);

it('edits, regenerates and switches versions with the keyboard alone', async () => {
  const { page } = await startWithTwoProviders(
    { core: [answer('First answer.'), answer('Answer to the edit.'), answer('Regenerated answer.')] },
    [pointerWatch],
  );
  await page.focus('.palette-query');
  await page.keyboard.type('Hello');
  await page.keyboard.press('Enter');
  expect(await recorded(page)).toEqual({ user: ['Hello'], answers: ['First answer.'] });

  // Edit: Tab to the pencil, Enter opens the editor with the focus in it, Enter saves and answers.
  await tabTo(page, '.msg-row.user .msg-edit');
  await page.keyboard.press('Enter');
  await waitFor('the editor to have the keys', () => focused(page, '.msg-editor-text'));
  await page.keyboard.press('End');
  await page.keyboard.type(' again');
  await page.keyboard.press('Enter');
  await waitFor('the edited version', async () => (await versionOf(page, 'user')) === 'Version 2 of 2');
  expect(await recorded(page)).toEqual({ user: ['Hello again'], answers: ['Answer to the edit.'] });
  // The keys are on the new version's arrows.
  await waitFor('the focus on the arrows', () => focused(page, '.msg-row.user .branch-prev'));

  // Switch back to the first question, and forward again.
  await page.keyboard.press('Enter');
  await waitFor('the first version', async () => (await versionOf(page, 'user')) === 'Version 1 of 2');
  expect(await recorded(page)).toEqual({ user: ['Hello'], answers: ['First answer.'] });
  await waitFor('the focus on the other arrow', () => focused(page, '.msg-row.user .branch-next'));
  await page.keyboard.press('Enter');
  await waitFor('the second version', async () => (await versionOf(page, 'user')) === 'Version 2 of 2');

  // Regenerate the answer.
  await tabTo(page, '.msg-row.assistant .msg-regenerate');
  await page.keyboard.press('Enter');
  await waitFor('the regenerated version', async () => (await versionOf(page, 'assistant')) === 'Version 2 of 2');
  expect(await recorded(page)).toEqual({ user: ['Hello again'], answers: ['Regenerated answer.'] });
  await waitFor('the focus on the answer\'s arrows', () => focused(page, '.msg-row.assistant .branch-prev'));

  expect(await page.evaluate(() => (window as unknown as { __pointerEvents: number }).__pointerEvents)).toBe(0);
});

it('answers again after a stopped answer and after an error', async () => {
  const piece = (text: string) => ({ data: `data: ${JSON.stringify({ text })}\n\n` });
  const { page } = await startWithTwoProviders({
    core: [
      { chunks: [piece('A partial ')], stall: 'body' },
      answer('The whole answer.'),
      { status: 500, body: 'the model is overloaded' },
      answer('Recovered.'),
    ],
  });
  await send(page, 'Tell me everything');
  await page.waitForFunction(() => document.querySelector('.msg-row.assistant .markdown')?.textContent === 'A partial');
  await page.click('button.esc');
  await page.click('.msg-row.assistant .msg-regenerate:not([disabled])');
  await waitFor('the second version', async () => (await versionOf(page, 'assistant')) === 'Version 2 of 2');
  expect((await recorded(page)).answers).toEqual(['The whole answer.']);

  await send(page, 'And now?');
  await page.waitForSelector('.msg-row.error button[aria-label="Try again"]:not([disabled])');
  await page.click('.msg-row.error button[aria-label="Try again"]');
  await waitFor('the answer in place of the error', async () => (await page.$$('.msg-row.error')).length === 0);
  expect(await recorded(page)).toEqual({ user: ['Tell me everything', 'And now?'], answers: ['The whole answer.', 'Recovered.'] });
});
