// A local OpenAI-compatible model server: the welcome panel offers the one detection finds,
// the next message goes there with its model, and the choice survives a restart.
import { afterEach, expect, it } from 'vitest';
import { readSettings, shootBothThemes, startDesk, startFakeServer, stopStarted, waitFor } from './harness';

afterEach(stopStarted);

it('offers the detected server on the welcome panel and sends messages to it, also after a restart', async () => {
  const fake = await startFakeServer();
  const res = await fetch(`${fake.url}/__script`, {
    method: 'POST',
    body: JSON.stringify({ path: '/v1/models', always: true, response: { json: { data: [{ id: 'fake-llama' }, { id: 'fake-qwen' }] } } }),
  });
  expect(res.ok).toBe(true);
  const first = await startDesk({ settings: { theme: 'light', localModelServers: [fake.url] }, credentials: 'none' });
  expect(first.landed).toBe('welcome');
  const { home, backend, browser } = first;
  let { page } = first;
  const offer = page.locator('.onboard-local');
  await offer.waitFor();
  expect((await offer.textContent())?.trim()).toBe(`Use fake-llama at ${new URL(fake.url).host}`);
  await shootBothThemes(page, 'welcome-local-server');
  await offer.click();
  await page.waitForSelector('.onboard-panel', { state: 'detached' });

  // `answers` counts this page's answers, `sent` every request the fake received.
  const ask = async (text: string, answers: number, count: number) => {
    await page.fill('.palette-query', text);
    await page.press('.palette-query', 'Enter');
    await page.waitForFunction(
      (n) => [...document.querySelectorAll('.msg-row.assistant .markdown')].filter((m) => m.textContent === 'Hello from the fake.').length === n,
      answers,
    );
    const sent = await fake!.requests('/v1/chat/completions');
    expect(sent).toHaveLength(count);
    const body = JSON.parse(sent[count - 1].body) as { model: string };
    expect(body.model).toBe('fake-llama');
    expect(sent[count - 1].body).toContain(text);
  };
  await ask('Hello local', 1, 1);
  const saved = readSettings(home);
  expect(saved).toMatchObject({
    defaultProvider: 'local',
    providerBaseUrls: { local: fake.url },
    providerModels: { local: 'fake-llama' },
  });

  await browser.close();
  await backend.stop();
  const again = await startDesk({ home, credentials: 'none' });
  expect(again.landed).toBe('greeting');
  page = again.page;
  await ask('Hello again', 1, 2);

  await page.click('.mode-tab:has-text("Settings")');
  expect(await page.getAttribute('.provider-btn[data-provider="local"]', 'aria-pressed')).toBe('true');
  await page.click('button:has-text("Detect")');
  const row = page.locator(`.detected-list li[data-url="${fake.url}"]`);
  await row.waitFor();
  expect(await row.textContent()).toContain('2 models');
  await page.waitForFunction(() => document.querySelectorAll('.model-select option').length === 3);
  expect(await page.inputValue('.model-select')).toBe('fake-llama');
  await row.scrollIntoViewIfNeeded();
  await shootBothThemes(page, 'settings-local-server');
  await page.selectOption('.model-select', 'fake-qwen');
  await waitFor('the new model in the settings file', () => (readSettings(home).providerModels as Record<string, string>)?.local === 'fake-qwen');
});
