import { Check, FlaskConical, ShieldCheck, TriangleAlert, Trash2 } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { errorText } from '../lib/errors';
import { SANDBOX_LEVELS, foldersOf, levelOf, readSandboxStatus, type SandboxLevel, type SandboxStatus } from '../lib/sandbox';
import { settingsStore } from '../stores';
import { useStore } from '../stores/store';
import { FolderField } from './FolderField';
import { LineIcon } from './icons';
import { Switch } from './Switch';
import '../styles/permission-rules.css';
import '../styles/trial.css';

/** Saves a change; the page's copy changes only once the backend took it. */
function save(patch: Record<string, unknown>): Promise<string | null> {
  return bridge()
    .invoke('settings:save', patch)
    .then(
      () => {
        settingsStore.update(patch);
        return null;
      },
      (e) => errorText(e, 'The sandbox setting could not be saved.'),
    );
}

/**
 * Where commands of the agent, the git tools, the file tools' writes and sandboxed tool servers
 * may write; what confines them here; and whether "Try in a sandbox" is offered.
 */
export function SandboxSettings() {
  const settings = useStore(settingsStore);
  const [status, setStatus] = useState<SandboxStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [folder, setFolder] = useState('');
  useEffect(() => {
    bridge()
      .invoke('sandbox:status')
      .then(
        (answer) => {
          const read = readSandboxStatus(answer);
          if (read) setStatus(read);
          else setStatusError('The sandbox status could not be read: the backend gave an answer the page does not understand.');
        },
        (e) => setStatusError(errorText(e, 'The sandbox status could not be read.')),
      );
  }, []);
  const level = levelOf(settings.commandSandbox);
  const folders = foldersOf(settings.sandboxWritableFolders);
  const apply = (patch: Record<string, unknown>) => void save(patch).then(setError);
  const addFolder = () => {
    const path = folder.trim();
    if (path === '') return;
    // Read at the click, so two quick additions both hold.
    const current = foldersOf(settingsStore.get().sandboxWritableFolders);
    if (current.includes(path)) {
      setFolder('');
      return;
    }
    void save({ sandboxWritableFolders: [...current, path] }).then((refused) => {
      setError(refused);
      if (!refused) setFolder('');
    });
  };
  const chooseLevel = (l: SandboxLevel) => {
    if (l !== level) apply({ commandSandbox: l });
  };
  return (
    <div class="sandbox-settings" data-field="commandSandbox">
      <div class="theme-buttons sandbox-levels" role="radiogroup" aria-label="Sandbox for commands">
        {SANDBOX_LEVELS.map((l) => (
          <button
            key={l.level}
            role="radio"
            aria-checked={level === l.level}
            class={level === l.level ? 'theme-btn active' : 'theme-btn'}
            data-level={l.level}
            onClick={() => chooseLevel(l.level)}
          >
            {l.label}
          </button>
        ))}
      </div>
      <p class="settings-note">{SANDBOX_LEVELS.find((l) => l.level === level)?.description}</p>
      {statusError && <p class="settings-note warn">{statusError}</p>}
      {status &&
        (status.mechanism ? (
          <p class="settings-note ok sandbox-mechanism">
            <LineIcon icon={ShieldCheck} size={11} /> Confined here by {status.mechanism}.
          </p>
        ) : (
          <p class="settings-note warn sandbox-mechanism" role={level === 'off' ? undefined : 'alert'}>
            <LineIcon icon={TriangleAlert} size={11} /> {status.problem}
            {level === 'off' ? '.' : '. Sandboxed commands are refused until the sandbox is turned off.'}
          </p>
        ))}
      {level !== 'off' && (
        <>
          <div class="feature-label sandbox-folders-label">Folders commands may write in</div>
          {folders.length === 0 ? (
            <p class="settings-note">
              The folder Zarn works in and the temporary folder
              {status && status.defaultWritable.length > 0 ? ` (${status.defaultWritable.join(', ')})` : ''}.
            </p>
          ) : (
            <ul class="remembered-list" aria-label="Writable folders">
              {folders.map((f) => (
                <li class="remembered-item" key={f} data-folder={f}>
                  <span class="remembered-label" dir="ltr">
                    {f}
                  </span>
                  <button
                    class="icon-btn danger"
                    title="Remove"
                    aria-label={`Remove ${f}`}
                    onClick={() => apply({ sandboxWritableFolders: foldersOf(settingsStore.get().sandboxWritableFolders).filter((x) => x !== f) })}
                  >
                    <LineIcon icon={Trash2} size={12} />
                  </button>
                </li>
              ))}
            </ul>
          )}
          <FolderField value={folder} onInput={setFolder} onAdd={addFolder} label="Folder commands may write in" />
        </>
      )}
      {level === 'workspace' && (
        <div class="feature-row" data-field="sandboxNetwork">
          <div class="feature-text">
            <div class="feature-label">Network for commands</div>
            <div class="feature-desc">
              {status && !status.networkClosable
                ? 'This system cannot close the network to a command; with this off, sandboxed commands are refused.'
                : 'Let sandboxed commands open network connections.'}
            </div>
          </div>
          <Switch
            on={settings.sandboxNetwork !== false}
            label="Network for commands"
            onFlip={() => apply({ sandboxNetwork: settingsStore.get().sandboxNetwork === false })}
          />
        </div>
      )}
      {status && (
        <p class="settings-note sandbox-trial">
          <LineIcon icon={status.trialAvailable ? Check : FlaskConical} size={11} />{' '}
          {status.trialAvailable
            ? '“Try in a sandbox” is offered on approval cards for commands: the command runs with its changes kept aside until you apply them.'
            : `“Try in a sandbox” is not available here: ${status.trialProblem ?? 'trials cannot run on this system'}.`}
        </p>
      )}
      {status?.trialAvailable && settings.approvalMode !== 'ask' && (
        // Cards only show when Zarn asks first; without this the trial is never offered.
        <div class="field-row sandbox-ask">
          <span class="settings-note">Approval cards show only while “Ask before acting” is on.</span>
          <button class="small-btn" onClick={() => apply({ approvalMode: 'ask' })}>
            Turn on Ask before acting
          </button>
        </div>
      )}
      {error && (
        <div class="form-error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}
