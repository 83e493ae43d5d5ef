import { render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatController } from '../src/chat/controller';
import { consentStore, settingsStore, uiStore } from '../src/stores';
import { initialSettings } from '../src/stores/settings';
import { App } from '../src/views/App';
import { DesktopSettings } from '../src/views/DesktopSettings';
import { installBridge, silenceVoice } from './page-stubs';

type Answer = (args: unknown) => unknown;
let answers: Record<string, Answer>;
let invoke: ReturnType<typeof vi.fn>;
let listeners: Map<string, Set<(payload: unknown) => void>>;

const emit = (event: string, payload: unknown) => act(() => listeners.get(event)?.forEach((l) => l(payload)));

// What the web shell answers on a machine with no display: every facility missing, with why.
const headless = {
  session: 'none',
  desktop: '',
  facilities: {
    screenCapture: { available: false, via: '', reason: 'No display to capture: start Zarn Vezu in a desktop session.' },
    input: { available: false, via: '', reason: 'No display to send keys and clicks to.' },
    globalHotkey: { available: false, via: '', reason: 'No desktop to register a hotkey with.' },
    activeWindow: { available: false, via: '', reason: 'No desktop whose windows could be read.' },
    clipboard: { available: false, via: '', reason: 'No desktop clipboard.' },
  },
};

const gnome = {
  session: 'wayland',
  desktop: 'GNOME',
  facilities: {
    screenCapture: { available: true, via: 'screenshot-portal', needsConsent: true },
    input: { available: true, via: 'remote-desktop-portal', needsConsent: true },
    globalHotkey: {
      available: true,
      via: 'desktop-shortcut',
      bindCommands: { toggle: '/usr/bin/zarn-desk --action toggle', mini: '/usr/bin/zarn-desk --action mini' },
    },
    activeWindow: { available: false, via: '', reason: 'GNOME does not tell other apps which window is active.' },
    clipboard: { available: true, via: 'gtk', backgroundHistory: false },
  },
};

beforeEach(() => {
  answers = { 'desktop:capabilities': () => headless };
  listeners = new Map();
  invoke = vi.fn(async (channel: string, args?: unknown) => {
    const answer = answers[channel];
    return answer ? answer(args) : null;
  });
  const on = (event: string, callback: (payload: unknown) => void) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)!.add(callback);
    return () => listeners.get(event)!.delete(callback);
  };
  installBridge(invoke, on);
  settingsStore.load({ ...initialSettings(), globalHotkey: 'Alt+Space' });
  delete document.documentElement.dataset.shell;
});

afterEach(async () => {
  await act(() => render(null, document.body));
  document.body.innerHTML = '';
  for (const n of consentStore.get().notices) consentStore.dismiss(n.facility);
  uiStore.setIsMini(false);
});

async function draw(view: VNode) {
  await act(() => render(view, document.body));
}
const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T | null;
const $$ = (selector: string) => [...document.querySelectorAll(selector)];
const calls = (channel: string) => invoke.mock.calls.filter(([c]) => c === channel).map(([, a]) => a);
const row = (facility: string) => $(`.desktop-facility[data-facility="${facility}"]`);
const texts = (selector: string) => $$(selector).map((e) => e.textContent);
async function click(element: Element | null) {
  await act(() => {
    (element as HTMLElement).click();
  });
}

describe('This desktop', () => {
  it('shows the session and every facility with its badge, mechanism and notes', async () => {
    answers['desktop:capabilities'] = () => gnome;
    await draw(<DesktopSettings />);
    await vi.waitFor(() => expect($('.desktop-session')?.textContent).toBe('Wayland session · GNOME'));
    expect(calls('desktop:capabilities')).toEqual([{}]);
    expect(texts('.desktop-facility .feature-label')).toEqual(['Screen capture', 'Keyboard and mouse', 'Global hotkey', 'Active window', 'Clipboard']);
    expect(texts('.desktop-facility .desktop-badge')).toEqual(['Available', 'Available', 'Available', 'Unavailable', 'Available']);
    expect(texts('.desktop-facility .desktop-via')).toEqual([
      'Screenshot portal',
      'RemoteDesktop portal',
      "A shortcut in your desktop's keyboard settings",
      "GTK clipboard (Zarn Vezu's own window)",
    ]);
    expect(row('screenCapture')!.querySelector('[data-note="consent"]')?.textContent).toBe('Your desktop asks for permission the first time.');
    expect(row('activeWindow')!.querySelector('.desktop-reason')?.textContent).toBe('GNOME does not tell other apps which window is active.');
    expect(row('clipboard')!.querySelector('[data-note="focusOnly"]')?.textContent).toBe(
      'Clipboard history records only what you copy while Zarn Vezu has the focus.',
    );
    // The commands to bind, exactly as the backend gave them, each with its own copy button.
    expect(texts('.bind-command .bind-label')).toEqual(['Show or hide Zarn Vezu', 'Switch to the mini bar']);
    expect(texts('.bind-command code')).toEqual(['/usr/bin/zarn-desk --action toggle', '/usr/bin/zarn-desk --action mini']);
    expect($$('.bind-command button').map((b) => b.getAttribute('aria-label'))).toEqual([
      'Copy the command for Show or hide Zarn Vezu',
      'Copy the command for Switch to the mini bar',
    ]);
  });

  it.each([
    ['a refusal', () => Promise.reject('unknown command: desktop_capabilities'), 'unknown command: desktop_capabilities'],
    ['an answer that is not one', () => ({ session: 'x11' }), 'The desktop facilities could not be read: the backend gave an answer the page does not understand.'],
  ])('%s shows its text, never an empty section', async (_what, answer, message) => {
    answers['desktop:capabilities'] = answer;
    await draw(<DesktopSettings />);
    await vi.waitFor(() => expect($('.desktop-caps .form-error')?.textContent).toBe(message));
    expect($('.desktop-session')?.textContent).toBe('Session not known');
    expect($$('.desktop-facility')).toHaveLength(0);
  });

  it('"Check again" probes again and shows the new answer; a failed check keeps the rows and says why', async () => {
    await draw(<DesktopSettings />);
    await vi.waitFor(() => expect(row('input')?.querySelector('.desktop-reason')?.textContent).toBe('No display to send keys and clicks to.'));
    expect($('.desktop-session')?.textContent).toBe('No desktop session: Zarn Vezu runs without a display here');

    let finish!: (value: unknown) => void;
    answers['desktop:capabilities'] = () => new Promise((resolve) => (finish = resolve));
    const check = [...$$('.desktop-head button')][0] as HTMLButtonElement;
    await click(check);
    expect(calls('desktop:capabilities')).toEqual([{}, { refresh: true }]);
    expect(check.textContent).toBe('Checking…');
    expect(check.disabled).toBe(true);
    await act(async () => finish(gnome));
    await vi.waitFor(() => expect($('.desktop-session')?.textContent).toBe('Wayland session · GNOME'));
    expect(check.textContent).toBe('Check again');
    expect(check.disabled).toBe(false);

    answers['desktop:capabilities'] = () => Promise.reject('The desktop could not be probed: the session bus is gone');
    await click(check);
    await vi.waitFor(() => expect($('.desktop-caps .form-error')?.textContent).toBe('The desktop could not be probed: the session bus is gone'));
    expect(row('screenCapture')!.querySelector('.desktop-badge')?.textContent).toBe('Available');
  });

  it('follows "desktop:capabilities" live, and an answer asked for before the event does not undo it', async () => {
    let finish!: (value: unknown) => void;
    answers['desktop:capabilities'] = () => new Promise((resolve) => (finish = resolve));
    await draw(<DesktopSettings />);
    await emit('desktop:capabilities', gnome);
    expect($('.desktop-session')?.textContent).toBe('Wayland session · GNOME');
    await act(async () => {
      finish(headless);
      // The view's handler was attached to this answer first, so it has run once this resolves.
      await invoke.mock.results[0].value;
    });
    expect(calls('desktop:capabilities')).toEqual([{}]);
    expect($('.desktop-session')?.textContent).toBe('Wayland session · GNOME');

    // A provider failed and the backend fell back to the next one.
    await emit('desktop:capabilities', {
      ...gnome,
      facilities: { ...gnome.facilities, screenCapture: { available: false, via: '', reason: 'The user declined screen access.' } },
    });
    expect(row('screenCapture')!.querySelector('.desktop-badge')?.textContent).toBe('Unavailable');
    expect(row('screenCapture')!.querySelector('.desktop-reason')?.textContent).toBe('The user declined screen access.');
  });

  it.each([
    ['gtk', 'through the backend'],
    ['web', "through the browser's clipboard"],
  ])('the copy button in the %s shell copies the exact command %s, and says so', async (shell) => {
    document.documentElement.dataset.shell = shell;
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    answers['desktop:capabilities'] = () => gnome;
    answers['system:clipboardWrite'] = () => ({ success: true });
    try {
      await draw(<DesktopSettings />);
      await vi.waitFor(() => expect($$('.bind-command')).toHaveLength(2));
      const copy = $('.bind-command[data-action="mini"] button')!;
      await click(copy);
      await vi.waitFor(() => expect(copy.textContent).toBe('Copied'));
      if (shell === 'gtk') {
        expect(calls('system:clipboardWrite')).toEqual([{ text: '/usr/bin/zarn-desk --action mini' }]);
        expect(writeText).not.toHaveBeenCalled();
      } else {
        expect(writeText).toHaveBeenCalledWith('/usr/bin/zarn-desk --action mini');
        expect(calls('system:clipboardWrite')).toEqual([]);
      }
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('a copy that fails shows why under its command', async () => {
    document.documentElement.dataset.shell = 'gtk';
    answers['desktop:capabilities'] = () => gnome;
    answers['system:clipboardWrite'] = () => Promise.reject('Clipboard unavailable: no desktop session');
    await draw(<DesktopSettings />);
    await vi.waitFor(() => expect($$('.bind-command')).toHaveLength(2));
    await click($('.bind-command[data-action="toggle"] button'));
    await vi.waitFor(() => expect($('.bind-command[data-action="toggle"] .form-error')?.textContent).toBe('Clipboard unavailable: no desktop session'));
    expect($('.bind-command[data-action="toggle"] button')!.textContent).toBe('Copy');
  });
});

describe('the desktop asking for a permission', () => {
  const controller = { sendMessage: () => {}, stop: () => {}, handleEvent: () => {}, answerApproval: async () => {} } as unknown as ChatController;
  beforeEach(() => {
    answers['settings:load'] = () => ({ onboardingDone: true });
    silenceVoice();
  });

  it('the main window shows the request above the tab, clears it when allowed, and shows a refusal until dismissed', async () => {
    uiStore.setTab('memory');
    await draw(<App controller={controller} />);
    expect($$('.consent-notice')).toHaveLength(0);
    await emit('desktop:consent', { facility: 'screenCapture', state: 'asking' });
    expect(texts('.consent-notice-text')).toEqual(['Your desktop is asking you to allow screen access for Zarn Vezu. Answer its dialog to go on.']);
    // Not a modal: the tab is still there and usable.
    expect($('.palette-content')).not.toBeNull();
    await emit('desktop:consent', { facility: 'screenCapture', state: 'granted' });
    expect($$('.consent-notice')).toHaveLength(0);

    await emit('desktop:consent', { facility: 'input', state: 'asking' });
    await emit('desktop:consent', { facility: 'input', state: 'declined', message: 'The user declined keyboard and mouse control.' });
    expect($('.consent-notice')!.dataset.state).toBe('declined');
    expect(texts('.consent-notice-text')).toEqual(['The user declined keyboard and mouse control.']);
    await click($('.consent-notice button[aria-label="Dismiss"]'));
    expect($$('.consent-notice')).toHaveLength(0);
  });

  it('the mini bar shows it in short, the open request before an earlier outcome', async () => {
    uiStore.setIsMini(true);
    await draw(<App controller={controller} />);
    await emit('desktop:consent', { facility: 'screenCapture', state: 'timedOut', message: 'No answer to the request for screen access within 60 seconds.' });
    expect($('.mini-consent')!.textContent).toBe('No answer to the request for screen access within 60 seconds.');
    await emit('desktop:consent', { facility: 'input', state: 'asking' });
    expect($('.mini-consent')!.textContent).toBe("Allow keyboard and mouse control in your desktop's dialog…");
    expect($('.mini-consent')!.dataset.state).toBe('asking');
    await emit('desktop:consent', { facility: 'input', state: 'granted' });
    await click($('.mini-consent'));
    expect($('.mini-consent')).toBeNull();
    expect($('.mini-status')!.textContent).toBe('Ready');
  });
});
