// Settings → This desktop against the real backend. The tests run it with no display, no
// Wayland socket and no session bus, so its true answer is "no desktop session" with every
// facility unavailable for that one reason: the page must show it, as it is, once.
import { afterEach, expect, it } from 'vitest';
import { freshHome, landing, openPage, shootBothThemes, startBackend, stopStarted, waitFor, writeSettings } from './harness';

afterEach(stopStarted);

interface Answer {
  session: string;
  facilities: Record<string, { available: boolean; reason?: string }>;
}

const FACILITIES = ['screenCapture', 'input', 'globalHotkey', 'activeWindow', 'clipboard'];

it('shows that there is no desktop here, with the reason once, and checks again', async () => {
  const home = freshHome();
  writeSettings(home, { onboardingDone: true, theme: 'light' });
  const backend = await startBackend({ home, credentials: 'none' });
  const { body } = await backend.invoke('desktop_capabilities', {});
  expect(body.ok).toBe(true);
  const answer = body.result as Answer;
  expect(answer.session).toBe('none');
  for (const key of FACILITIES) {
    expect(answer.facilities[key]?.available).toBe(false);
    expect(answer.facilities[key]?.reason ?? '').not.toBe('');
  }

  const { page } = await openPage(backend.url);
  await landing(page);
  await page.click('.mode-tab:text-is("Settings")');
  await page.waitForSelector('.desktop-facility');
  const shown = () =>
    page.$$eval('.desktop-facility', (rows) =>
      rows.map((row) => ({
        facility: (row as HTMLElement).dataset.facility,
        badge: row.querySelector('.desktop-badge')?.textContent,
        reason: row.querySelector('.desktop-reason')?.textContent,
      })),
    );
  // Every facility gives the same reason here: it stands once under the session line.
  const reason = answer.facilities.screenCapture.reason;
  for (const key of FACILITIES) expect(answer.facilities[key].reason).toBe(reason);
  const expected = FACILITIES.map((facility) => ({ facility, badge: 'Unavailable', reason: undefined }));
  expect(await shown()).toEqual(expected);
  expect(await page.textContent('.desktop-shared-reason')).toBe(reason);
  expect(await page.textContent('.desktop-session')).toMatch(/^No desktop session/);
  expect(await page.$('.desktop-caps .form-error')).toBeNull();
  // Without any clipboard there is no history whose limits the row would need to explain.
  expect(await page.$('.desktop-facility [data-note="focusOnly"]')).toBeNull();

  // "Check again" probes the desktop again; the answer is the same, and the rows stay.
  const check = page.locator('.desktop-head button');
  await check.click();
  await waitFor('the check to end', async () => (await check.textContent())?.trim() === 'Check again' && (await check.isEnabled()));
  expect(await shown()).toEqual(expected);
  expect(await page.$('.desktop-caps .form-error')).toBeNull();

  // Nothing sticks out of the window sideways, long reasons included.
  const wide = await page.evaluate(() =>
    [...document.querySelectorAll('.desktop-caps *')]
      .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5)
      .map((el) => `${el.tagName.toLowerCase()}.${el.className}`),
  );
  expect(wide).toEqual([]);

  await page.evaluate(() => document.querySelector('.desktop-caps')!.closest('.settings-section')!.scrollIntoView({ block: 'start' }));
  await shootBothThemes(page, 'settings-desktop');
});
