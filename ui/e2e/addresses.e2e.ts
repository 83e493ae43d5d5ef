// Addresses that come from outside (an answer's links, the account's picture) against the real
// backend and the scripted core service: none of them may lead back into the app's own address.
import type { Page } from 'playwright-core';
import { afterEach, expect, it } from 'vitest';
import { coreServiceEnv, freshHome, landing, openPage, shootBothThemes, startBackend, startFakeServer, stopStarted, writeSettings } from './harness';

afterEach(stopStarted);

async function start() {
  const fake = await startFakeServer();
  const home = freshHome();
  writeSettings(home, { onboardingDone: true, theme: 'light' });
  const backend = await startBackend({ home, env: coreServiceEnv(fake) });
  return { fake, backend };
}

it('shows relative and protocol-relative link targets as text; only absolute web addresses are links', async () => {
  const { fake, backend } = await start();
  await fake.script('/api/chat/stream', [
    {
      sse: {
        format: 'zarn-core',
        texts: [
          'See [the settings](/api/invoke/settings_load), [the mirror](//mirror.example/path), ',
          `[the app](${backend.origin}/api/invoke/settings_load), [the docs](https://docs.example.org/start) `,
          'and [mail](mailto:help@example.org).',
        ],
      },
    },
  ]);
  const page = (await openPage(backend.url)).page;
  await landing(page);
  await page.fill('.palette-query', 'Where are the docs?');
  await page.press('.palette-query', 'Enter');
  const answer = page.locator('.msg-row.assistant .markdown');
  await page.waitForFunction(() => document.querySelector('.msg-row.assistant .markdown')?.textContent?.includes('mail.'));
  expect(await answer.textContent()).toBe('See the settings, the mirror, the app, the docs and mail.');
  const links = await answer.locator('a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.getAttribute('target')]));
  expect(links).toEqual([
    ['the docs', 'https://docs.example.org/start', '_blank'],
    ['mail', 'mailto:help@example.org', '_blank'],
  ]);
  expect(await answer.locator('.md-link-refused').allTextContents()).toEqual(['the settings', 'the mirror', 'the app']);
  await shootBothThemes(page, 'answer-links');
});

// Every picture the page puts into the document, from its first moment, whether or not the
// security policy then lets it load.
const recordPictures = `
  window.__pictures = [];
  new MutationObserver((changes) => {
    for (const change of changes)
      for (const node of change.addedNodes)
        if (node.nodeType === 1)
          for (const img of [node, ...node.querySelectorAll('img')])
            if (img.tagName === 'IMG') window.__pictures.push(img.getAttribute('src'));
  }).observe(document, { subtree: true, childList: true });
`;

it('loads the account picture only from https: or the core service, never from the app itself', async () => {
  const { fake, backend } = await start();
  const cases: [string, string | null][] = [
    [`${backend.origin}/api/invoke/settings_load`, null],
    [`http://localhost:${new URL(backend.origin).port}/favicon.svg`, null],
    ['/api/invoke/settings_load', null],
    ['//cdn.example.org/me.png', null],
    ['https://cdn.example.org/me.png', 'https://cdn.example.org/me.png'],
    [`${fake.url}/avatars/me.png`, `${fake.url}/avatars/me.png`],
  ];
  // One page, loaded again for each case: the record starts afresh with every load.
  let page: Page | null = null;
  for (const [avatarUrl, shown] of cases) {
    await fake.script('/api/auth/me', [{ json: { data: { name: 'Ada Fake', avatarUrl } } }], true);
    if (page) await page.reload();
    else page = (await openPage(backend.url, { initScripts: [recordPictures] })).page;
    await landing(page);
    await page.locator('.profile-avatar').waitFor();
    await page.waitForFunction(() => document.querySelector('.profile-initial, .profile-avatar-img') !== null);
    // The picture is asked for when the account arrives; by the time the initial or the
    // picture shows, it has been put into the document if it ever will be.
    const pictures = await page.evaluate(() => (window as unknown as { __pictures: string[] }).__pictures);
    expect(pictures, avatarUrl).toEqual(shown ? [shown] : []);
    const ownRequests = await page.evaluate(
      (origin) =>
        performance
          .getEntriesByType('resource')
          .filter((e) => (e as PerformanceResourceTiming).initiatorType === 'img' && e.name.startsWith(origin)).length,
      backend.origin,
    );
    expect(ownRequests, avatarUrl).toBe(0);
    if (!shown) expect(await page.locator('.profile-initial').textContent()).toBe('A');
  }
});
