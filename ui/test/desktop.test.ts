import { describe, expect, it, vi } from 'vitest';
import { copyText, type CopyEnv } from '../src/lib/copyText';
import {
  CLIPBOARD_FOCUS_NOTE,
  consentText,
  facilityNotes,
  sharedReason,
  hotkeyNote,
  mechanismLabel,
  readCapabilities,
  readConsent,
  sessionLine,
  type Facility,
} from '../src/lib/desktop';
import { createConsentStore, type ConsentTimers } from '../src/stores/consent';

const facility = (over: Partial<Facility> = {}): Facility => ({
  available: true,
  via: 'x11',
  reason: null,
  needsConsent: false,
  bindCommands: [],
  backgroundHistory: null,
  keys: null,
  ...over,
});

describe('reading desktop_capabilities', () => {
  it('reads the keys a shortcut portal reports for the hotkey', () => {
    const caps = readCapabilities({
      session: 'wayland',
      facilities: { globalHotkey: { available: true, via: 'global-shortcuts-portal', keys: ' Alt+Space ' } },
    })!;
    expect(caps.facilities.globalHotkey).toEqual(facility({ via: 'global-shortcuts-portal', keys: 'Alt+Space' }));
  });

  it('reads every facility, orders the bind commands and leaves out what is not a command', () => {
    const caps = readCapabilities({
      session: 'wayland',
      desktop: ' GNOME ',
      facilities: {
        screenCapture: { available: true, via: 'screenshot-portal', needsConsent: true },
        input: { available: false, via: '', reason: '  No way to send keys here. Use X11.  ' },
        globalHotkey: {
          available: true,
          via: 'desktop-shortcut',
          bindCommands: { screenshot: 'zarn-desk --action screenshot', mini: 'zarn-desk --action mini', toggle: 'zarn-desk --action toggle', bad: 3, empty: ' ' },
        },
        activeWindow: { available: false, via: '', reason: '' },
        clipboard: { available: true, via: 'gtk', backgroundHistory: false },
      },
    });
    expect(caps).toEqual({
      session: 'wayland',
      desktop: 'GNOME',
      facilities: {
        screenCapture: facility({ via: 'screenshot-portal', needsConsent: true }),
        input: facility({ available: false, via: '', reason: 'No way to send keys here. Use X11.' }),
        globalHotkey: facility({
          via: 'desktop-shortcut',
          bindCommands: [
            { action: 'toggle', command: 'zarn-desk --action toggle' },
            { action: 'mini', command: 'zarn-desk --action mini' },
            { action: 'screenshot', command: 'zarn-desk --action screenshot' },
          ],
        }),
        activeWindow: facility({ available: false, via: '' }),
        clipboard: facility({ via: 'gtk', backgroundHistory: false }),
      },
    });
  });

  it.each([
    ['nothing', null],
    ['an array', []],
    ['a text', 'x11'],
    ['no facilities', { session: 'x11', desktop: '' }],
    ['facilities as a list', { session: 'x11', facilities: [] }],
    ['no session', { desktop: 'sway', facilities: {} }],
  ])('%s is not an answer', (_what, raw) => expect(readCapabilities(raw)).toBeNull());

  it('a facility the answer leaves out or garbles is not claimed either way', () => {
    const caps = readCapabilities({ session: 'x11', facilities: { input: { via: 'xtest' }, clipboard: 'yes' } })!;
    expect(caps.desktop).toBe('');
    expect(Object.values(caps.facilities)).toEqual([null, null, null, null, null]);
  });
});

describe('the section texts', () => {
  it.each([
    ['x11', 'GNOME', 'X11 session · GNOME'],
    ['wayland', 'sway', 'Wayland session · sway'],
    ['wayland', '', 'Wayland session · desktop not recognised'],
    ['none', '', 'No desktop session: Zarn Vezu runs without a display here'],
    ['mir', 'Lomiri', 'Session "mir" · Lomiri'],
    ['', '', 'Unknown session · desktop not recognised'],
  ])('session %j on %j reads %j', (session, desktop, line) => expect(sessionLine({ session, desktop })).toBe(line));

  it.each([
    ['wlr-screencopy', 'wlroots screen copy'],
    ['screencast-portal', 'ScreenCast portal (PipeWire)'],
    ['remote-desktop-portal', 'RemoteDesktop portal'],
    ['desktop-shortcut', "A shortcut in your desktop's keyboard settings"],
    ['gtk', "GTK clipboard (Zarn Vezu's own window)"],
    // A mechanism this page does not know yet shows as the backend names it.
    ['libei', 'libei'],
  ])('mechanism %j is shown as %j', (via, label) => expect(mechanismLabel(via)).toBe(label));

  it.each([
    [facility({ via: 'x11-grab' }), 'Alt+Space', 'Alt+Space shows or hides Zarn Vezu from any window.'],
    [facility({ via: 'x11-grab' }), '', 'The hotkey shows or hides Zarn Vezu from any window.'],
    [facility({ via: 'global-shortcuts-portal' }), 'Ctrl+K', "Ctrl+K is registered with your desktop; you can change it in the desktop's shortcut settings."],
    // The keys the desktop reports win over the configured ones: the user may have changed them there.
    [facility({ via: 'global-shortcuts-portal', keys: 'Meta+Z' }), 'Ctrl+K', "Meta+Z is registered with your desktop; you can change it in the desktop's shortcut settings."],
    [
      facility({ via: 'desktop-shortcut', bindCommands: [{ action: 'toggle', command: '/opt/zarn-desk --action toggle' }] }),
      'Alt+Space',
      "Your desktop does not let apps register a hotkey. Add a custom shortcut in your desktop's keyboard settings that runs:",
    ],
    [facility({ available: false, via: '' }), 'Alt+Space', null],
  ])('hotkey %j with %j', (f, keys, note) => expect(hotkeyNote(f, keys)).toBe(note));

  it.each([
    ['clipboard', facility({ via: 'gtk', backgroundHistory: false }), [CLIPBOARD_FOCUS_NOTE]],
    ['clipboard', facility({ via: 'wlr-data-control', backgroundHistory: true }), []],
    // No clipboard at all: there is no history to qualify, only the reason.
    ['clipboard', facility({ available: false, via: '', reason: 'No desktop clipboard.', backgroundHistory: false }), ['No desktop clipboard.']],
    ['screenCapture', facility({ via: 'screenshot-portal', needsConsent: true }), ['Your desktop asks for permission the first time.']],
    ['activeWindow', facility({ available: false, via: '', reason: 'GNOME offers no way to read it.' }), ['GNOME offers no way to read it.']],
    // Only the clipboard's history depends on the focus.
    ['input', facility({ backgroundHistory: false }), []],
  ] as const)('notes of %s %#', (key, f, notes) => expect(facilityNotes(key, f).map((n) => n.text)).toEqual(notes));

  it('shows a reason every facility shares once, not on every row', () => {
    const none = 'No desktop session here.';
    const off = facility({ available: false, via: '', reason: none });
    const all = { screenCapture: off, input: off, globalHotkey: off, activeWindow: off, clipboard: off };
    expect(sharedReason({ session: 'none', desktop: '', facilities: all })).toBe(none);
    expect(facilityNotes('input', off, none)).toEqual([]);
    // One facility with its own reason (or one that works) means each row keeps its own.
    const mixed = { ...all, activeWindow: facility({ available: false, via: '', reason: 'GNOME offers no way to read it.' }) };
    expect(sharedReason({ session: 'wayland', desktop: 'GNOME', facilities: mixed })).toBeNull();
    expect(sharedReason({ session: 'x11', desktop: '', facilities: { ...all, input: facility({ via: 'xtest' }) } })).toBeNull();
  });
});

describe('the desktop asking for a permission', () => {
  it.each([
    [{ facility: 'screenCapture', state: 'asking' }, { facility: 'screenCapture', state: 'asking', message: null }],
    [{ facility: 'input', state: 'declined', message: ' The user declined input. ' }, { facility: 'input', state: 'declined', message: 'The user declined input.' }],
    [{ facility: 'screenCapture', state: 'later' }, null],
    [{ facility: '', state: 'asking' }, null],
    [{ state: 'asking' }, null],
    ['asking', null],
  ])('%j reads as %j', (raw, event) => expect(readConsent(raw)).toEqual(event));

  it.each([
    [{ facility: 'screenCapture', state: 'asking', message: null }, false, 'Your desktop is asking you to allow screen access for Zarn Vezu. Answer its dialog to go on.'],
    [{ facility: 'screenCapture', state: 'asking', message: null }, true, "Allow screen access in your desktop's dialog…"],
    [{ facility: 'input', state: 'asking', message: null }, false, 'Your desktop is asking you to allow Zarn Vezu to use the keyboard and mouse. Answer its dialog to go on.'],
    [{ facility: 'input', state: 'declined', message: 'The user declined keyboard and mouse control' }, true, 'The user declined keyboard and mouse control'],
    [{ facility: 'screenCapture', state: 'declined', message: null }, false, 'Screen access was declined.'],
    [{ facility: 'screenCapture', state: 'timedOut', message: null }, false, "Your desktop's request for screen access got no answer in time."],
    [{ facility: 'camera', state: 'asking', message: null }, true, "Answer your desktop's permission dialog…"],
  ] as const)('%j (compact %s) says %j', (notice, compact, words) => expect(consentText(notice, compact)).toBe(words));
});

describe('the consent notices', () => {
  function fakeTimers() {
    const pending = new Map<number, () => void>();
    let next = 0;
    const timers: ConsentTimers = {
      set: (run) => {
        pending.set(++next, run);
        return next;
      },
      clear: (handle) => pending.delete(handle as number),
    };
    const fire = () => [...pending].forEach(([id, run]) => (pending.delete(id), run()));
    return { timers, pending, fire };
  }

  it('shows while the desktop asks, goes when allowed, and keeps a refusal until its time is up', () => {
    const { timers, pending, fire } = fakeTimers();
    const store = createConsentStore(timers);
    store.apply({ facility: 'screenCapture', state: 'asking' });
    store.apply({ facility: 'input', state: 'asking' });
    expect(store.get().notices.map((n) => `${n.facility}:${n.state}`)).toEqual(['screenCapture:asking', 'input:asking']);
    expect(pending.size).toBe(0);

    store.apply({ facility: 'screenCapture', state: 'granted' });
    store.apply({ facility: 'input', state: 'timedOut', message: 'Nobody answered the request for keyboard and mouse control.' });
    expect(store.get().notices).toEqual([{ facility: 'input', state: 'timedOut', message: 'Nobody answered the request for keyboard and mouse control.' }]);
    expect(pending.size).toBe(1);
    fire();
    expect(store.get().notices).toEqual([]);
  });

  it('a new request for the same facility is not cleared by the timer of the last refusal', () => {
    const { timers, pending, fire } = fakeTimers();
    const store = createConsentStore(timers);
    store.apply({ facility: 'screenCapture', state: 'declined' });
    store.apply({ facility: 'screenCapture', state: 'asking' });
    expect(pending.size).toBe(0);
    fire();
    expect(store.get().notices).toEqual([{ facility: 'screenCapture', state: 'asking', message: null }]);
  });

  it('a dismissed notice goes at once and its timer with it; malformed events change nothing', () => {
    const { timers, pending } = fakeTimers();
    const store = createConsentStore(timers);
    store.apply({ facility: 'screenCapture', state: 'declined', message: 'The user declined screen access' });
    const listener = vi.fn();
    store.subscribe(listener);
    store.apply({ facility: 'screenCapture', state: 'maybe' });
    store.apply(null);
    expect(listener).not.toHaveBeenCalled();
    store.dismiss('screenCapture');
    expect(store.get().notices).toEqual([]);
    expect(pending.size).toBe(0);
  });
});

describe('copying a command', () => {
  const env = (over: Partial<CopyEnv>): CopyEnv => ({ shell: 'web', invoke: vi.fn(async () => null), clipboard: undefined, ...over });

  it('the desktop window copies through the backend, a browser tab through its own clipboard', async () => {
    const gtk = env({ shell: 'gtk', invoke: vi.fn(async () => ({ success: true })) });
    await copyText('zarn-desk --action toggle', gtk);
    expect(gtk.invoke).toHaveBeenCalledWith('system:clipboardWrite', { text: 'zarn-desk --action toggle' });

    const writeText = vi.fn(async () => {});
    const web = env({ clipboard: { writeText } });
    await copyText('zarn-desk --action mini', web);
    expect(writeText).toHaveBeenCalledWith('zarn-desk --action mini');
    expect(web.invoke).not.toHaveBeenCalled();
  });

  it.each([
    ['a refused backend call', env({ shell: 'gtk', invoke: () => Promise.reject('Clipboard unavailable: no display') }), 'Clipboard unavailable: no display'],
    ['a backend that says it failed', env({ shell: 'gtk', invoke: async () => ({ success: false, error: 'The clipboard is owned by nobody' }) }), 'The clipboard is owned by nobody'],
    ['a browser without a clipboard', env({}), 'This browser does not let the page copy: select the text and copy it.'],
    [
      'a browser that refuses',
      env({ clipboard: { writeText: () => Promise.reject(new Error('Write permission denied.')) } }),
      'The browser refused to copy (Write permission denied.): select the text and copy it.',
    ],
  ])('%s is an error', async (_what, e, message) => {
    await expect(copyText('zarn-desk --action toggle', e)).rejects.toThrow(message);
  });
});
