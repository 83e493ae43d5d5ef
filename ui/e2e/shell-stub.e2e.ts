// The page driven through the desktop shell's message shape: a stub of the WebKit
// script-message handler answers the commands, and the test pushes backend events through
// window.__zarnDeskEvent. The page's files come from the real backend, so this is the built
// page exactly as the binary serves it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { landing, openPage, shoot, startBackend, stopStarted, type Backend } from './harness';

interface StubState {
  calls: { command: string; args: unknown }[];
}

declare global {
  interface Window {
    __stub: StubState;
  }
}

function installStubShell(settings: Record<string, unknown>) {
  const stub: StubState = { calls: [] };
  window.__stub = stub;
  const stats = { cpuPercent: 42, memPercent: 70, memUsedMB: 7475, memTotalMB: 16384, platform: 'darwin', osRelease: '24.1.0' };
  window.webkit = {
    messageHandlers: {
      zarn: {
        async postMessage(message: { command: string; args: unknown }) {
          stub.calls.push(message);
          switch (message.command) {
            case 'settings_load':
              return { ok: true, result: settings };
            // The shell may also answer with the reply's JSON text.
            case 'system_stats':
              return JSON.stringify({ ok: true, result: stats });
            case 'auth_get_me':
              return settings.zarnCoreApiKeyConfigured
                ? { ok: true, result: { name: 'Ada Lovelace', email: 'ada@example.test' } }
                : { ok: false, error: 'Not logged in' };
            case 'settings_save':
            case 'auth_logout':
            case 'window_close':
            case 'window_minimize':
            case 'window_toggle_maximize':
            case 'agent_start':
            case 'agent_stop':
            case 'window_toggle_mini':
              return { ok: true, result: null };
            default:
              return { ok: false, error: `unknown command: ${message.command}` };
          }
        },
      },
    },
  };
}

let backend: Backend;
beforeAll(async () => {
  backend = await startBackend();
});
// Stops the backend, and the page of a test that failed before closing it.
afterAll(() => stopStarted());

/** A webview without any speech input: no recogniser and no microphone capture. */
function removeSpeechInput() {
  const w = window as unknown as Record<string, unknown>;
  delete w.SpeechRecognition;
  delete w.webkitSpeechRecognition;
  Object.defineProperty(navigator, 'mediaDevices', { value: undefined, configurable: true });
}

async function pageWithStub(
  theme: string,
  settings: Record<string, unknown> = {},
  options: { speechInput?: boolean } = {},
): Promise<{ page: Page; close: () => Promise<void> }> {
  const b = await openPage('about:blank');
  if (options.speechInput === false) await b.page.addInitScript(removeSpeechInput);
  await b.page.addInitScript(installStubShell, { theme, onboardingDone: true, voiceEnabled: true, ...settings });
  // No token: the page must not need the web shell at all. ZARN_E2E_PAGE_ORIGIN serves the page
  // from elsewhere (say `vite preview`) while working on it.
  await b.page.goto(`${process.env.ZARN_E2E_PAGE_ORIGIN ?? backend.origin}/`);
  return { page: b.page, close: b.close };
}

const push = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => window.__zarnDeskEvent!(e as string, p), [event, payload] as const);
const agent = (page: Page, type: string, payload: Record<string, unknown> = {}) => push(page, 'agent:event', { type, payload });
/** The computed form of a theme colour variable, for comparing with computed styles. */
const themeColour = (page: Page, variable: string) =>
  page.evaluate((v) => {
    const probe = document.createElement('div');
    probe.style.backgroundColor = `var(${v})`;
    document.body.append(probe);
    const colour = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return colour;
  }, variable);
const calls = (page: Page, command: string) =>
  page.evaluate((c) => window.__stub.calls.filter((m) => m.command === c).map((m) => m.args), command);

describe.each(['light', 'dark'])('conversation through the desktop shell bridge (%s)', (theme) => {
  it('sends with Enter, streams, shows reasoning and tool cards, and closes the answer', async () => {
    const { page, close } = await pageWithStub(theme);
    try {
      expect(await landing(page)).toBe('greeting');
      expect(await page.evaluate(() => document.documentElement.dataset.shell)).toBe('gtk');

      // Statistics from the stub's command reply, then from an event.
      await page.waitForFunction(() => document.querySelector('[data-stat="cpu"]')?.textContent === '42%');
      expect(await page.textContent('[data-stat="ram"]')).toBe('7.3/16GB');
      expect(await page.textContent('[data-stat="os"]')).toBe('macOS 24');
      await push(page, 'system:stats', { cpuPercent: 91, memPercent: 20, memUsedMB: 2048, memTotalMB: 16384, platform: 'win32', osRelease: '10.0.22631' });
      await page.waitForFunction(() => document.querySelector('[data-stat="os"]')?.textContent === 'Windows 11');
      expect(await page.$eval('[data-stat="cpu"]', (el) => (el as HTMLElement).style.color)).toBe('var(--red)');
      await push(page, 'system:stats', {});
      expect(await page.textContent('[data-stat="cpu"]')).toBe('91%');

      const input = page.locator('.palette-query');
      await input.pressSequentially('List my files');
      await input.press('Shift+Enter');
      expect(await calls(page, 'agent_start')).toEqual([]);
      await input.press('Backspace');
      await input.press('Enter');
      await expect.poll(() => calls(page, 'agent_start')).toEqual([
        { message: 'List my files', provider: 'zarn-auto', model: 'auto', mode: 'desk', existingMessages: [] },
      ]);
      await page.waitForSelector('.msg-row.user');

      await agent(page, 'emotion', { emotion: 'thinking' });
      await agent(page, 'thinking', { text: 'I should list ' });
      await agent(page, 'thinking', { text: 'the files first.' });
      await page.waitForSelector('.reasoning');
      expect(await page.textContent('.reasoning-text')).toBe('I should list the files first.');

      await agent(page, 'emotion', { emotion: 'speaking' });
      await agent(page, 'stream_chunk', { text: 'Let me look ' });
      await page.waitForSelector('.msg-row.assistant .stream-dots');
      expect(await page.textContent('.msg-row.assistant .markdown')).toBe('Let me look');
      expect(await input.isDisabled()).toBe(true);
      expect(await page.textContent('.status-word')).toBe('thinking');
      expect(await page.getAttribute('.palette-input .palette-orb', 'data-active')).toBe('true');
      await agent(page, 'stream_chunk', { text: 'at your files.' });
      await page.waitForFunction(
        () => document.querySelector('.msg-row.assistant .markdown')?.textContent === 'Let me look at your files.',
      );

      await agent(page, 'emotion', { emotion: 'working' });
      await agent(page, 'tool_call', { name: 'list_files', args: { path: '/Users/ada/Desktop' }, status: 'running' });
      await agent(page, 'tool_call', {
        name: 'execute_command',
        args: { command: 'find ~/Desktop -maxdepth 2 -type f -name "*.md" -newer ~/Desktop/notes.md' },
        status: 'running',
      });
      await page.waitForSelector('.tool-card[data-tool="execute_command"]');
      expect(await page.$$eval('.tool-card', (els) => els.map((e) => e.getAttribute('data-status')))).toEqual(['running', 'running']);
      expect(await page.textContent('.tool-card[data-tool="execute_command"] .tool-summary')).toBe(
        'find ~/Desktop -maxdepth 2 -type f -name "*.md" -n…',
      );
      await agent(page, 'tool_result', { name: 'list_files', args: {}, success: true, output: 'notes.md\ntodo.txt\nphotos/', durationMs: 12 });
      await page.waitForSelector('.tool-card[data-tool="list_files"][data-status="success"]');
      expect(await page.textContent('.tool-card[data-tool="list_files"] .tool-duration')).toBe('12ms');
      expect(await page.$eval('.tool-card[data-tool="list_files"] .tool-dot', (el) => getComputedStyle(el).backgroundColor)).toBe(
        await themeColour(page, '--green'),
      );
      await agent(page, 'tool_result', { name: 'execute_command', args: {}, success: false, output: 'find: permission denied', durationMs: 48 });
      await page.waitForSelector('.tool-card[data-tool="execute_command"][data-status="error"]');

      await agent(page, 'emotion', { emotion: 'thinking' });
      await agent(page, 'stream_chunk', {
        text:
          '\n\nHere is what I found on your **Desktop**:\n\n- `notes.md` - your meeting notes\n- `todo.txt`\n- a folder `photos/`\n\n' +
          '> The search in sub-folders was not allowed.\n\nMore in [the guide](https://example.org/guide) or [here](javascript:alert(1)). <b>not bold</b>',
      });
      await page.click('.tool-card[data-tool="list_files"]');
      await page.waitForSelector('.tool-card[data-tool="list_files"] .tool-output');
      await page.$eval('.conversation', (el) => el.scrollTo({ top: el.scrollHeight }));
      await shoot(page, `conversation-streaming-${theme}`);

      await agent(page, 'emotion', { emotion: 'happy' });
      await agent(page, 'done');
      await page.waitForSelector('.stream-dots', { state: 'detached' });
      await page.waitForSelector('.reasoning', { state: 'detached' });
      expect(await input.isDisabled()).toBe(false);
      // A link whose target is not http(s) or mailto is shown as its text, never as a link.
      expect(await page.$$eval('.markdown a', (els) => els.map((a) => [a.textContent, a.getAttribute('href')]))).toEqual([
        ['the guide', 'https://example.org/guide'],
      ]);
      expect(await page.textContent('.msg-row.assistant .markdown')).toContain('or here.');
      expect(await page.$('.markdown b')).toBeNull();
      expect(await page.textContent('.msg-row.assistant .markdown')).toContain('<b>not bold</b>');
      await shoot(page, `conversation-${theme}`);

      // The next message carries the conversation so far and clears the cards.
      await input.pressSequentially('Thanks');
      await input.press('Enter');
      await expect.poll(async () => (await calls(page, 'agent_start')).length).toBe(2);
      const second = (await calls(page, 'agent_start'))[1] as { existingMessages: { role: string; content: string }[] };
      expect(second.existingMessages.map((m) => m.role)).toEqual(['user', 'assistant']);
      expect(second.existingMessages[1].content).toMatch(/^Let me look at your files\./);
      await page.waitForSelector('.tool-card', { state: 'detached' });

      // Compact mode follows the window-mode event.
      await push(page, 'window:modeChange', 'mini');
      await page.waitForSelector('.mini-bar');
      await page.waitForFunction(() => document.documentElement.hasAttribute('data-mini'));
      expect(await page.textContent('.mini-status')).toBe('Thanks');
      await page.setViewportSize({ width: 300, height: 60 });
      await shoot(page, `mini-bar-${theme}`);
      await page.setViewportSize({ width: 800, height: 640 });
      await push(page, 'window:modeChange', 'full');
      await page.waitForSelector('.palette-input');
      await page.waitForFunction(() => !document.documentElement.hasAttribute('data-mini'));
    } finally {
      await close();
    }
  });
});

describe('frame controls through the desktop shell bridge', () => {
  it('account menu, window buttons and the voice buttons without speech input', async () => {
    const { page, close } = await pageWithStub('dark', { zarnCoreApiKeyConfigured: true }, { speechInput: false });
    try {
      await landing(page);
      await page.waitForSelector('.profile-avatar');
      expect(await page.textContent('.profile-avatar')).toBe('A');
      expect(await page.getAttribute('.profile-avatar', 'title')).toBe('Ada Lovelace');
      await page.click('.profile-avatar');
      expect(await page.textContent('.profile-menu-head')).toBe('Ada Lovelaceada@example.test');
      await shoot(page, 'account-menu-dark');
      await page.click('.profile-menu-item:has-text("Settings")');
      await page.waitForSelector('.settings-panel');
      expect(await page.$('.profile-menu')).toBeNull();
      await page.click('.profile-avatar');
      await page.click('.profile-menu-item:has-text("Sign out")');
      await page.waitForSelector('.profile-signin-btn');
      await expect.poll(() => calls(page, 'auth_logout')).toEqual([null]);

      for (const [title, command] of [
        ['Close', 'window_close'],
        ['Minimize', 'window_minimize'],
        ['Maximize', 'window_toggle_maximize'],
        ['Switch to compact bar', 'window_toggle_mini'],
      ]) {
        await page.click(`button[title="${title}"]`);
        await expect.poll(() => calls(page, command)).toEqual([null]);
      }

      await page.click('button[title="Voice input (click to speak)"]');
      expect(await page.textContent('.voice-error')).toBe('Voice input not supported in this environment');
      await shoot(page, 'voice-unsupported-dark');
      await page.click('.voice-error');
      await page.waitForSelector('.voice-error', { state: 'detached' });
      await page.click(`button[title="Enable 'Hey Zarn' wake word"]`);
      expect(await page.textContent('.voice-error')).toMatch(/^Wake word isn't available in this build/);
    } finally {
      await close();
    }
  });

  it('shows the welcome panel until Get started, which saves the mark', async () => {
    const { page, close } = await pageWithStub('dark', { onboardingDone: false });
    try {
      expect(await landing(page)).toBe('welcome');
      await shoot(page, 'welcome-dark');
      await page.click('text=Get started');
      await page.waitForSelector('.idle-panel');
      expect(await calls(page, 'settings_save')).toEqual([{ onboardingDone: true }]);
    } finally {
      await close();
    }
  });
});

/** The orbs' turning animations: play state and current time of each, once a pause or a resume
 * asked for has taken effect. */
const orbClocks = (page: Page) =>
  page.evaluate(async () => {
    const orbs = document
      .getAnimations()
      .filter((a): a is CSSAnimation => a instanceof CSSAnimation && a.animationName === 'orb-spin');
    await Promise.all(orbs.map((a) => a.ready));
    return orbs.map((a) => ({ state: a.playState, time: Number(a.currentTime) }));
  });
const states = async (page: Page) => (await orbClocks(page)).map((c) => c.state);

/** Lets the page's own clock run on by `ms` (animation frames, not a sleep of the test). */
async function letTimePass(page: Page, ms: number) {
  const start = await page.evaluate(() => Number(document.timeline.currentTime));
  await page.waitForFunction((until) => Number(document.timeline.currentTime) >= until, start + ms);
}

describe('animations while nobody watches', () => {
  it('hold still while hidden, unfocused or in the idle mini bar, and resume where they stopped', async () => {
    const { page, close } = await pageWithStub('dark');
    try {
      await landing(page);
      await page.waitForSelector('.idle-orb');
      // The input row's orb, and the greeting's halo and core.
      expect(await states(page)).toEqual(['running', 'running', 'running']);

      // Headless Chromium never hides or blurs a page by itself, so the page hears the same
      // events a desktop sends, with the visibility it would report.
      const setHidden = (hidden: boolean) =>
        page.evaluate((h) => {
          if (h) Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
          else delete (document as { visibilityState?: unknown }).visibilityState;
          document.dispatchEvent(new Event('visibilitychange'));
        }, hidden);
      const setFocused = (focused: boolean) => page.evaluate((f) => window.dispatchEvent(new Event(f ? 'focus' : 'blur')), focused);

      for (const [hide, show] of [
        [() => setHidden(true), () => setHidden(false)],
        [() => setFocused(false), () => setFocused(true)],
      ]) {
        await hide();
        const held = await orbClocks(page);
        expect(held.map((c) => c.state)).toEqual(['paused', 'paused', 'paused']);
        await letTimePass(page, 400);
        expect(await orbClocks(page)).toEqual(held);
        await show();
        const resumed = await orbClocks(page);
        expect(resumed.map((c) => c.state)).toEqual(['running', 'running', 'running']);
        // Each goes on from the frame it held, not from where it would be had it kept turning.
        resumed.forEach((c, i) => expect(c.time - held[i].time).toBeLessThan(200));
      }

      await push(page, 'window:modeChange', 'mini');
      await page.waitForSelector('.mini-bar .palette-orb');
      expect(await states(page)).toEqual(['paused']);
      await push(page, 'window:modeChange', 'full');
      await page.waitForSelector('.idle-orb');
      expect(await states(page)).toEqual(['running', 'running', 'running']);
    } finally {
      await close();
    }
  });
});
