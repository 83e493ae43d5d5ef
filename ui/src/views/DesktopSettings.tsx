import { Check, Copy, RotateCw } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { copyText, pageCopyEnv } from '../lib/copyText';
import {
  FACILITIES,
  actionLabel,
  facilityNotes,
  sharedReason,
  hotkeyNote,
  mechanismLabel,
  readCapabilities,
  sessionLine,
  type DesktopCapabilities,
  type Facility,
  type FacilityKey,
} from '../lib/desktop';
import { errorText } from '../lib/errors';
import { useBackendEvent } from '../lib/useBackendEvent';
import { settingsStore } from '../stores';
import { useStore } from '../stores/store';
import '../styles/desktop.css';
import { LineIcon } from './icons';

const UNREADABLE = 'The desktop facilities could not be read: the backend gave an answer the page does not understand.';

/**
 * What this desktop lets Zarn Vezu do: read when Settings opens, kept up by the backend's
 * "desktop:capabilities" event, and probed again on "Check again".
 */
export function DesktopSettings() {
  const [caps, setCaps] = useState<DesktopCapabilities | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  // Events seen so far: an answer asked for before the latest event is older than what it brought.
  const events = useRef(0);

  const ask = (refresh: boolean) => {
    const askedAt = events.current;
    if (refresh) setChecking(true);
    return bridge()
      .invoke('desktop:capabilities', refresh ? { refresh: true } : {})
      .then(
        (answer) => {
          const read = readCapabilities(answer);
          if (!read) {
            setError(UNREADABLE);
            return;
          }
          setError(null);
          if (events.current === askedAt) setCaps(read);
        },
        (e: unknown) => setError(errorText(e, 'The desktop facilities could not be read.')),
      )
      .finally(() => {
        if (refresh) setChecking(false);
      });
  };
  useEffect(() => void ask(false), []);
  useBackendEvent('desktop:capabilities', (payload) => {
    const read = readCapabilities(payload);
    if (!read) return;
    events.current += 1;
    setCaps(read);
    setError(null);
  });

  const shared = caps ? sharedReason(caps) : null;
  return (
    <div class="desktop-caps">
      <div class="desktop-head">
        <p class="settings-note desktop-session">{caps ? sessionLine(caps) : error ? 'Session not known' : 'Looking at this desktop…'}</p>
        <button class="small-btn" onClick={() => void ask(true)} disabled={checking} title="Probe the desktop's facilities again">
          <LineIcon icon={RotateCw} size={12} />
          {checking ? 'Checking…' : 'Check again'}
        </button>
      </div>
      {error && (
        <div class="form-error" role="alert">
          {error}
        </div>
      )}
      {shared && <p class="desktop-reason desktop-shared-reason">{shared}</p>}
      {caps &&
        FACILITIES.map(({ key, label }) => (
          <FacilityRow key={key} name={key} label={label} facility={caps.facilities[key]} shared={shared} />
        ))}
    </div>
  );
}

function FacilityRow({
  name,
  label,
  facility,
  shared,
}: {
  name: FacilityKey;
  label: string;
  facility: Facility | null;
  shared: string | null;
}) {
  const { globalHotkey } = useStore(settingsStore);
  if (!facility) {
    return (
      <div class="feature-row desktop-facility" data-facility={name}>
        <div class="feature-text">
          <div class="feature-label">{label}</div>
        </div>
        <span class="desktop-badge" data-tone="off">
          Not reported
        </span>
      </div>
    );
  }
  const hotkey = name === 'globalHotkey' ? hotkeyNote(facility, typeof globalHotkey === 'string' ? globalHotkey : '') : null;
  return (
    <div class="feature-row desktop-facility" data-facility={name}>
      <div class="feature-text">
        <div class="feature-label">{label}</div>
        {facility.via !== '' && (
          <div class="feature-desc desktop-via" title={facility.via}>
            {mechanismLabel(facility.via)}
          </div>
        )}
        {facilityNotes(name, facility, shared).map((note) => (
          <div class={note.kind === 'reason' ? 'desktop-reason' : 'desktop-note'} key={note.kind} data-note={note.kind}>
            {note.text}
          </div>
        ))}
        {hotkey && <div class="desktop-note">{hotkey}</div>}
        {name === 'globalHotkey' && facility.bindCommands.length > 0 && (
          <ul class="bind-commands" aria-label="Commands to bind">
            {facility.bindCommands.map(({ action, command }) => (
              <BindCommand key={action} action={action} command={command} />
            ))}
          </ul>
        )}
      </div>
      <span class="desktop-badge" data-tone={facility.available ? 'ok' : 'bad'}>
        {facility.available ? 'Available' : 'Unavailable'}
      </span>
    </div>
  );
}

/** One command to bind to a shortcut, shown exactly, with a button that copies it. */
function BindCommand({ action, command }: { action: string; command: string }) {
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    setError(null);
    copyText(command, pageCopyEnv((channel, args) => bridge().invoke(channel, args))).then(
      () => {
        clearTimeout(timer.current);
        setCopied(true);
        timer.current = setTimeout(() => setCopied(false), 2000);
      },
      (e: unknown) => {
        setCopied(false);
        setError(errorText(e, 'The command could not be copied: select it and copy it.'));
      },
    );
  };
  const label = actionLabel(action);
  return (
    <li class="bind-command" data-action={action}>
      <div class="bind-label">{label}</div>
      <div class="bind-row">
        <code class="bind-text" dir="ltr">
          {command}
        </code>
        <button class={copied ? 'small-btn saved' : 'small-btn'} onClick={copy} aria-label={`Copy the command for ${label}`}>
          <LineIcon icon={copied ? Check : Copy} size={11} />
          {copied ? 'Copied' : 'Copy'}
        </button>
      </div>
      {error && (
        <div class="form-error" role="alert">
          {error}
        </div>
      )}
    </li>
  );
}
