// What this desktop lets the app do, as "desktop:capabilities" (the command and the event) tells
// it: the session, the desktop's name, and for each facility whether it works, the mechanism
// behind it and, when it does not, the backend's sentence saying what is missing. Also the
// texts of the notice shown while the desktop asks the user for permission ("desktop:consent").

export type FacilityKey = 'screenCapture' | 'input' | 'globalHotkey' | 'activeWindow' | 'clipboard';

export interface Facility {
  available: boolean;
  /** The mechanism in use; "" when the facility is unavailable. */
  via: string;
  reason: string | null;
  needsConsent: boolean;
  /** Global hotkey bound in the desktop's own settings: what each shortcut should run, by action. */
  bindCommands: { action: string; command: string }[];
  /** Clipboard: false when the history can only record copies made while our window has the focus. */
  backgroundHistory: boolean | null;
  /** Global hotkey held by the desktop's shortcut portal: the keys as the desktop names them. */
  keys: string | null;
}

export interface DesktopCapabilities {
  session: string;
  desktop: string;
  /** A facility the answer left out is null: the page does not claim anything about it. */
  facilities: Record<FacilityKey, Facility | null>;
}

/** The facilities in the order Settings lists them, with their names there. */
export const FACILITIES: readonly { key: FacilityKey; label: string }[] = [
  { key: 'screenCapture', label: 'Screen capture' },
  { key: 'input', label: 'Keyboard and mouse' },
  { key: 'globalHotkey', label: 'Global hotkey' },
  { key: 'activeWindow', label: 'Active window' },
  { key: 'clipboard', label: 'Clipboard' },
];

const record = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// The shortcuts a bound hotkey can run, in the order they are offered; others follow as named.
const ACTION_ORDER = ['toggle', 'mini', 'screenshot'];

function readBindCommands(v: unknown): Facility['bindCommands'] {
  const commands = record(v);
  if (!commands) return [];
  const rows = Object.entries(commands)
    .filter((e): e is [string, string] => typeof e[1] === 'string' && e[1].trim() !== '')
    .map(([action, command]) => ({ action, command }));
  const rank = (action: string) => {
    const at = ACTION_ORDER.indexOf(action);
    return at < 0 ? ACTION_ORDER.length : at;
  };
  return rows.sort((a, b) => rank(a.action) - rank(b.action));
}

function readFacility(v: unknown): Facility | null {
  const f = record(v);
  if (!f || typeof f.available !== 'boolean') return null;
  const reason = text(f.reason).trim();
  return {
    available: f.available,
    via: text(f.via),
    reason: reason === '' ? null : reason,
    needsConsent: f.needsConsent === true,
    bindCommands: readBindCommands(f.bindCommands),
    backgroundHistory: typeof f.backgroundHistory === 'boolean' ? f.backgroundHistory : null,
    keys: text(f.keys).trim() === '' ? null : text(f.keys).trim(),
  };
}

/** The answer of desktop_capabilities (or the event's payload); null when it is not one. */
export function readCapabilities(raw: unknown): DesktopCapabilities | null {
  const v = record(raw);
  const facilities = record(v?.facilities);
  if (!v || !facilities || typeof v.session !== 'string') return null;
  const read = {} as Record<FacilityKey, Facility | null>;
  for (const { key } of FACILITIES) read[key] = readFacility(facilities[key]);
  return { session: v.session, desktop: text(v.desktop).trim(), facilities: read };
}

const SESSIONS: Record<string, string> = {
  x11: 'X11 session',
  wayland: 'Wayland session',
  none: 'No desktop session',
};

/** The line above the facilities: the kind of session and the desktop, as far as they are known. */
export function sessionLine(caps: Pick<DesktopCapabilities, 'session' | 'desktop'>): string {
  const session = SESSIONS[caps.session] ?? (caps.session === '' ? 'Unknown session' : `Session "${caps.session}"`);
  if (caps.desktop !== '') return `${session} · ${caps.desktop}`;
  return caps.session === 'none' ? `${session}: Zarn Vezu runs without a display here` : `${session} · desktop not recognised`;
}

const MECHANISMS: Record<string, string> = {
  x11: 'X11',
  'wlr-screencopy': 'wlroots screen copy',
  'screenshot-portal': 'Screenshot portal',
  'screencast-portal': 'ScreenCast portal (PipeWire)',
  xtest: 'X11 XTEST',
  'wlr-virtual-input': 'wlroots virtual keyboard and pointer',
  'remote-desktop-portal': 'RemoteDesktop portal',
  'x11-grab': 'X11 key grab',
  'global-shortcuts-portal': 'GlobalShortcuts portal',
  'desktop-shortcut': "A shortcut in your desktop's keyboard settings",
  'sway-ipc': 'sway IPC',
  'kwin-script': 'KWin script',
  'wlr-foreign-toplevel': 'wlroots window list',
  ewmh: 'X11 window properties',
  'wlr-data-control': 'Wayland data control',
  gtk: "GTK clipboard (Zarn Vezu's own window)",
};

/** A mechanism's name for people; one the page does not know shows as the backend names it. */
export function mechanismLabel(via: string): string {
  return MECHANISMS[via] ?? via;
}

const ACTIONS: Record<string, string> = {
  toggle: 'Show or hide Zarn Vezu',
  mini: 'Switch to the mini bar',
  screenshot: 'Screenshot hotkey',
};

export function actionLabel(action: string): string {
  return ACTIONS[action] ?? action;
}

/**
 * What the hotkey row says about how the hotkey works here, beside the mechanism. `hotkey` is
 * the configured key combination.
 */
export function hotkeyNote(f: Facility, hotkey: string): string | null {
  if (!f.available) return null;
  const keys = hotkey.trim() === '' ? 'The hotkey' : hotkey.trim();
  switch (f.via) {
    case 'x11-grab':
      return `${keys} shows or hides Zarn Vezu from any window.`;
    case 'global-shortcuts-portal':
      // The desktop may have bound other keys than asked for (the user chose them there).
      return `${f.keys ?? keys} is registered with your desktop; you can change it in the desktop's shortcut settings.`;
    case 'desktop-shortcut':
      return f.bindCommands.length > 0
        ? "Your desktop does not let apps register a hotkey. Add a custom shortcut in your desktop's keyboard settings that runs:"
        : "Your desktop does not let apps register a hotkey. Add a custom shortcut in your desktop's keyboard settings that runs zarn-desk --action toggle.";
    default:
      return null;
  }
}

export const CLIPBOARD_FOCUS_NOTE = 'Clipboard history records only what you copy while Zarn Vezu has the focus.';

/** A note under one facility's row: the backend's reason, or one of the page's remarks. */
export interface FacilityNote {
  kind: 'reason' | 'consent' | 'focusOnly';
  text: string;
}

/** The notes under one facility's row, in the order they show (the hotkey's is apart). */
/**
 * The reason every facility gives when all of them are unavailable for the same one (no desktop
 * session at all): shown once under the session line instead of on every row. Null otherwise.
 */
export function sharedReason(caps: DesktopCapabilities): string | null {
  const all = FACILITIES.map(({ key }) => caps.facilities[key]);
  const first = all[0];
  if (!first || first.available || !first.reason) return null;
  return all.every((f) => f && !f.available && f.reason === first.reason) ? first.reason : null;
}

export function facilityNotes(key: FacilityKey, f: Facility, shared: string | null = null): FacilityNote[] {
  const notes: FacilityNote[] = [];
  if (f.reason && f.reason !== shared) notes.push({ kind: 'reason', text: f.reason });
  if (f.needsConsent) notes.push({ kind: 'consent', text: 'Your desktop asks for permission the first time.' });
  if (key === 'clipboard' && f.available && f.backgroundHistory === false) notes.push({ kind: 'focusOnly', text: CLIPBOARD_FOCUS_NOTE });
  return notes;
}

// ---- the desktop asking the user -----------------------------------------------------------

export type ConsentState = 'asking' | 'granted' | 'declined' | 'timedOut';

export interface ConsentEvent {
  facility: string;
  state: ConsentState;
  message: string | null;
}

const CONSENT_STATES: readonly string[] = ['asking', 'granted', 'declined', 'timedOut'];

/** The payload of "desktop:consent"; null when it is not one. */
export function readConsent(raw: unknown): ConsentEvent | null {
  const v = record(raw);
  if (!v || typeof v.facility !== 'string' || v.facility === '' || !CONSENT_STATES.includes(v.state as string)) return null;
  const message = text(v.message).trim();
  return { facility: v.facility, state: v.state as ConsentState, message: message === '' ? null : message };
}

// What the desktop is asked to allow, in the notice's words.
const ASKED: Record<string, { long: string; short: string; declined: string; timedOut: string }> = {
  screenCapture: {
    long: 'Your desktop is asking you to allow screen access for Zarn Vezu. Answer its dialog to go on.',
    short: "Allow screen access in your desktop's dialog…",
    declined: 'Screen access was declined.',
    timedOut: "Your desktop's request for screen access got no answer in time.",
  },
  input: {
    long: 'Your desktop is asking you to allow Zarn Vezu to use the keyboard and mouse. Answer its dialog to go on.',
    short: "Allow keyboard and mouse control in your desktop's dialog…",
    declined: 'Keyboard and mouse control was declined.',
    timedOut: "Your desktop's request for keyboard and mouse control got no answer in time.",
  },
};
const ASKED_OTHER = {
  long: 'Your desktop is asking you for a permission for Zarn Vezu. Answer its dialog to go on.',
  short: "Answer your desktop's permission dialog…",
  declined: 'The permission was declined.',
  timedOut: "Your desktop's permission request got no answer in time.",
};

/** A notice the page shows: the desktop is asking, or what came of it. */
export interface ConsentNotice {
  facility: string;
  state: 'asking' | 'declined' | 'timedOut';
  message: string | null;
}

/** The notice's sentence: the long one for the main window, the short one for the mini bar. */
export function consentText(n: ConsentNotice, compact: boolean): string {
  const words = ASKED[n.facility] ?? ASKED_OTHER;
  if (n.state === 'asking') return compact ? words.short : words.long;
  // The backend's sentence says best what happened and what the user can do.
  return n.message ?? (n.state === 'declined' ? words.declined : words.timedOut);
}
