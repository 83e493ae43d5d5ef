import { Check, Trash2 } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { rememberedLabel } from '../lib/approvals';
import { escapeHidden, phraseText } from '../lib/shownText';
import { errorText } from '../lib/errors';
import {
  CORE_TOKEN_PREFIX,
  FEATURES,
  OPACITY_MAX,
  OPACITY_MIN,
  OPACITY_STEP,
  PROVIDERS,
  addressToSave,
  currentProvider,
  keyPlaceholder,
  opacityPercent,
  type FeatureField,
} from '../lib/settingsRules';
import { useBackendEvent } from '../lib/useBackendEvent';
import { chatStore, settingsStore } from '../stores';
import type { SettingsState } from '../stores/settings';
import { useStore } from '../stores/store';
import { DesktopSettings } from './DesktopSettings';
import { HistoryNotice } from './HistoryView';
import { LineIcon } from './icons';
import { KnowledgeSettings } from './KnowledgeSettings';
import { LocalServerSettings, ModelChoice } from './ModelSettings';
import { Switch } from './Switch';
import { PermissionRules } from './PermissionRules';
import { SandboxSettings } from './SandboxSettings';
import { PhraseText } from './ShownText';
import { ToolServers } from './ToolServers';

/**
 * Stores changed settings and writes only those members. The backend merges them into the
 * settings file; sending the whole page copy would also write back values that came from the
 * environment and an old list of facts over ones remembered since.
 */
export function saveSettings(patch: Partial<SettingsState>): Promise<void> {
  settingsStore.update(patch);
  return bridge()
    .invoke('settings:save', patch)
    .then(
      () => {},
      () => {
        // The store keeps the value the user set.
      },
    );
}

/** A "Saved" mark shown for a while after a save; the timer dies with the view. */
function useFlash(ms: number): [boolean, () => void] {
  const [shown, setShown] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [
    shown,
    () => {
      clearTimeout(timer.current);
      setShown(true);
      timer.current = setTimeout(() => setShown(false), ms);
    },
  ];
}

function reloadSettings() {
  return bridge()
    .invoke('settings:load')
    .then((snapshot) => {
      if (snapshot && typeof snapshot === 'object' && !Array.isArray(snapshot)) {
        settingsStore.load(snapshot as Record<string, unknown>);
      }
    })
    .catch(() => {});
}

/** A field for an address setting (endpoint, sign-in page); its placeholder is the current one. */
function AddressField({ field, caption }: { field: 'endpoint' | 'zarnMivoUrl'; caption: string }) {
  const current = useStore(settingsStore)[field];
  const [text, setText] = useState('');
  const [saved, flashSaved] = useFlash(2000);
  const save = () => {
    const value = addressToSave(text, current);
    if (value === null) return;
    void saveSettings({ [field]: value });
    setText('');
    flashSaved();
  };
  return (
    <>
      <label class="caption settings-caption">{caption}</label>
      <div class="field-row">
        <input
          class="text-field"
          type="text"
          value={text}
          placeholder={current}
          aria-label={caption}
          spellcheck={false}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') save();
          }}
        />
        <button class={saved ? 'small-btn saved' : 'small-btn'} disabled={text.trim() === ''} onClick={save}>
          {saved ? (
            <>
              <LineIcon icon={Check} size={11} /> Saved
            </>
          ) : (
            'Save'
          )}
        </button>
      </div>
    </>
  );
}

/**
 * A hidden-text field for a secret. The secret goes to the backend's key command and is never
 * read back: the page only learns whether one is configured.
 */
function SecretField({
  placeholder,
  label,
  store,
  onStored,
}: {
  placeholder: string;
  label: string;
  store: (key: string) => Promise<unknown>;
  onStored: () => void;
}) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, flashSaved] = useFlash(3000);
  const errorLine = useRef<HTMLDivElement>(null);
  // A refusal appears under the field, which may sit at the bottom edge of the panel.
  useEffect(() => {
    if (error) errorLine.current?.scrollIntoView?.({ block: 'nearest' });
  }, [error]);
  const save = async () => {
    const key = text.trim();
    if (key === '' || busy) return;
    setBusy(true);
    setError(null);
    try {
      await store(key);
      setText('');
      flashSaved();
      onStored();
    } catch (e) {
      // A key that could not be stored must not look saved.
      setError(errorText(e, 'The key could not be saved'));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <div class="field-row">
        <input
          class="text-field"
          type="password"
          value={text}
          placeholder={placeholder}
          aria-label={label}
          autocomplete="off"
          spellcheck={false}
          onInput={(e) => {
            setText((e.target as HTMLInputElement).value);
            setError(null);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void save();
          }}
        />
        <button
          class={saved && !busy ? 'small-btn accent saved' : 'small-btn accent'}
          disabled={text.trim() === '' || busy}
          onClick={() => void save()}
        >
          {busy ? '…' : saved ? 'Saved' : 'Save'}
        </button>
      </div>
      {error && (
        <div class="form-error" role="alert" ref={errorLine}>
          {error}
        </div>
      )}
    </>
  );
}

/** Deletes every recorded conversation after a second click, so one slip never does. */
function ClearHistory() {
  const [armed, setArmed] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const clear = () => {
    if (!armed) {
      setArmed(true);
      return;
    }
    setArmed(false);
    bridge()
      .invoke('history:clear')
      .then(
        () => setNote('History cleared.'),
        (e) => setNote(errorText(e, 'The history could not be cleared')),
      );
  };
  return (
    <div class="field-row history-clear">
      <button class={armed ? 'small-btn deny' : 'small-btn'} onClick={clear}>
        {armed ? 'Click again to clear all' : 'Clear history'}
      </button>
      {note && <span class="settings-note">{note}</span>}
    </div>
  );
}

function approvedList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((k): k is string => typeof k === 'string') : [];
}

function Section({ title, sub, children }: { title: string; sub?: string; children: ComponentChildren }) {
  return (
    <div class="settings-section">
      <h3 class="settings-title">{title}</h3>
      {sub && <p class="settings-sub">{sub}</p>}
      {children}
    </div>
  );
}

/** Account and core service, AI provider and key, theme, opacity, feature switches, privacy. */
export function SettingsTab() {
  const settings = useStore(settingsStore);
  const { provider: providerId } = useStore(chatStore);
  const provider = currentProvider(providerId);
  const [loginError, setLoginError] = useState<string | null>(null);
  const [featureError, setFeatureError] = useState<string | null>(null);
  // Changing the provider mounts a fresh key field, so a half-typed key never carries over.
  const keyField = provider.id;

  useEffect(() => void reloadSettings(), []);
  useBackendEvent('zarn-core:connected', () => settingsStore.update({ zarnCoreApiKeyConfigured: true }));

  const login = () => {
    setLoginError(null);
    bridge()
      .invoke('auth:login:start')
      .catch((e) => setLoginError(errorText(e, 'The sign-in page could not be opened')));
  };
  const chooseProvider = (id: string) => {
    chatStore.setProvider(id);
    void saveSettings({ defaultProvider: id });
  };
  const flip = (field: FeatureField | 'telemetryEnabled') => {
    // Read at the click, so two quick clicks flip twice rather than save one value twice.
    const value = !settingsStore.get()[field];
    if (field === 'alwaysOnTop') bridge().invoke('window:setAlwaysOnTop', { value }).catch(() => {});
    if (field === 'startAtLogin') {
      // The switch shows what the backend did: the autostart entry may not be writable.
      setFeatureError(null);
      bridge()
        .invoke('settings:save', { startAtLogin: value })
        .then(
          () => settingsStore.update({ startAtLogin: value }),
          (e) => setFeatureError(errorText(e, 'Starting at login could not be changed.')),
        );
      return;
    }
    void saveSettings({ [field]: value });
  };
  const slide = (e: Event, commit: boolean) => {
    // Steps of 0.05 from 0.3 add up to values like 0.35000000000000003.
    const opacity = Math.round(Number((e.target as HTMLInputElement).value) * 100) / 100;
    settingsStore.update({ windowOpacity: opacity });
    bridge().invoke('window:setOpacity', { opacity }).catch(() => {});
    // Written when the slider is let go, so the chosen opacity survives a restart.
    if (commit) void saveSettings({ windowOpacity: opacity });
  };
  const configured = settings.zarnCoreApiKeyConfigured;
  const approved = approvedList(settings.approvedTools);
  const keyConfigured = settings.apiKeysConfigured?.[provider.id] === true;

  return (
    <section class="tab-panel settings-panel">
      <Section
        title="Zarn Core Connection"
        sub="Connect to a running Zarn Core instance for chat/thinking and workspace tools. Same account works across Zarn Mivo, the CLI, and Zarn Quib."
      >
        {configured ? (
          <div class="connected-row">
            <div class="connected-box">
              <LineIcon icon={Check} size={12} /> Connected via Tolva
            </div>
            <button class="small-btn" onClick={login}>
              Reconnect
            </button>
          </div>
        ) : (
          <button class="wide-btn accent" onClick={login}>
            Login with Tolva
          </button>
        )}
        {loginError && <div class="form-error">{loginError}</div>}
        <AddressField field="endpoint" caption="Zarn Core endpoint" />
        <AddressField field="zarnMivoUrl" caption={'Zarn Mivo URL (used for "Login with Tolva")'} />
        <label class="caption settings-caption">
          or paste a token generated in Zarn Mivo → Settings → Personal Access Tokens
        </label>
        <SecretField
          label="Zarn Core token"
          placeholder={configured ? 'Token connected - paste a new one to replace' : `${CORE_TOKEN_PREFIX}…`}
          store={(key) => bridge().invoke('settings:setZarnCoreKey', { key })}
          onStored={() => settingsStore.update({ zarnCoreApiKeyConfigured: true })}
        />
        {configured && <p class="settings-note">Token configured. Zarn Auto mode routes through this Zarn Core instance.</p>}
      </Section>

      <Section title="AI Provider" sub="Choose your AI backend. Zarn Auto is free, no key needed.">
        <div class="provider-grid">
          {PROVIDERS.map((p) => (
            <button
              key={p.id}
              class={p.id === provider.id ? 'provider-btn active' : 'provider-btn'}
              data-provider={p.id}
              aria-pressed={p.id === provider.id}
              onClick={() => chooseProvider(p.id)}
            >
              <span class="provider-label">{p.label}</span>
              {!p.needsKey && <span class="provider-tag">no key needed</span>}
              {p.needsKey && settings.apiKeysConfigured?.[p.id] === true && (
                <span class="provider-tag ok">
                  <LineIcon icon={Check} size={9} /> key saved
                </span>
              )}
            </button>
          ))}
        </div>
        {provider.needsKey ? (
          <div class="provider-key" key={keyField}>
            <label class="caption settings-caption">{provider.label} API key</label>
            <SecretField
              label={`${provider.label} API key`}
              placeholder={keyConfigured ? 'Key saved - paste a new one to replace' : keyPlaceholder(provider.id)}
              store={(key) => bridge().invoke('settings:setApiKey', { provider: provider.id, key })}
              onStored={() => {
                settingsStore.update({
                  apiKeysConfigured: { ...(settingsStore.get().apiKeysConfigured ?? {}), [provider.id]: true },
                });
                // The backend's view is the truth about which keys are configured.
                void reloadSettings();
              }}
            />
            {keyConfigured && (
              <p class="settings-note ok">
                <LineIcon icon={Check} size={11} /> Key configured. Requests to {provider.label} use the saved key.
              </p>
            )}
          </div>
        ) : provider.id === 'local' ? (
          <LocalServerSettings />
        ) : (
          <p class="settings-note">Free tier may hit rate limits. Switch to Anthropic or OpenAI for reliable access.</p>
        )}
        {/* Apart from the key field, so a list that cannot be fetched never reads as a refused key. */}
        {provider.needsKey && (
          <div class="provider-model" key={`model-${provider.id}`}>
            <ModelChoice provider={provider.id} />
          </div>
        )}
      </Section>

      <Section
        title="Ask Before Acting"
        sub={'Zarn asks before each tool it uses; answers with "Always allow" are remembered below.'}
      >
        <div class="feature-row" data-field="approvalMode">
          <div class="feature-text">
            <div class="feature-label">Ask before acting</div>
            <div class="feature-desc">Show every command, file change and app action for approval before it runs.</div>
          </div>
          <Switch
            on={settings.approvalMode === 'ask'}
            label="Ask before acting"
            onFlip={() => void saveSettings({ approvalMode: settingsStore.get().approvalMode === 'ask' ? 'auto' : 'ask' })}
          />
        </div>
        {approved.length === 0 ? (
          <p class="settings-note">No remembered approvals.</p>
        ) : (
          <ul class="remembered-list" aria-label="Remembered approvals">
            {approved.map((key) => (
              <li class="remembered-item" key={key} data-key={key}>
                <span class="remembered-label" title={escapeHidden(key)}>
                  <PhraseText phrase={rememberedLabel(key)} />
                </span>
                <button
                  class="icon-btn danger"
                  title="Remove"
                  aria-label={`Remove ${phraseText(rememberedLabel(key))}`}
                  // Read at the click, so two quick removals both hold.
                  onClick={() => void saveSettings({ approvedTools: approvedList(settingsStore.get().approvedTools).filter((k) => k !== key) })}
                >
                  <LineIcon icon={Trash2} size={12} />
                </button>
              </li>
            ))}
          </ul>
        )}
        <PermissionRules />
      </Section>

      <Section
        title="Sandbox"
        sub="Confines the commands Zarn runs, its git tools, its file changes and tool servers that ask for it."
      >
        <SandboxSettings />
      </Section>

      <Section title="Tool Servers" sub="Tools from MCP servers listed in mcp.json. Zarn always asks before using them when Ask before acting is on.">
        <ToolServers />
      </Section>

      <Section title="Knowledge" sub="Folders of your own documents, indexed on this computer and kept up to date, so Zarn can answer from them and cite the file.">
        <KnowledgeSettings />
      </Section>

      <Section title="This desktop" sub="Which desktop facilities Zarn Vezu can use here, and through what.">
        <DesktopSettings />
      </Section>

      <Section title="History" sub="Conversations are kept on this computer, to reopen and continue them.">
        <div class="feature-row" data-field="historyEnabled">
          <div class="feature-text">
            <div class="feature-label">Save conversation history</div>
            <div class="feature-desc">Record each conversation started here.</div>
          </div>
          <Switch
            on={settings.historyEnabled !== false}
            label="Save conversation history"
            onFlip={() => void saveSettings({ historyEnabled: settingsStore.get().historyEnabled === false })}
          />
        </div>
        <HistoryNotice />
        <ClearHistory />
      </Section>

      <Section title="Theme">
        <div class="theme-buttons">
          {(['light', 'dark'] as const).map((t) => (
            <button
              key={t}
              class={settings.theme === t ? 'theme-btn active' : 'theme-btn'}
              aria-pressed={settings.theme === t}
              onClick={() => void saveSettings({ theme: t })}
            >
              {t === 'light' ? 'Light' : 'Dark'}
            </button>
          ))}
        </div>
      </Section>

      <Section title="Window Opacity">
        <div class="opacity-row">
          <input
            class="slider"
            type="range"
            min={OPACITY_MIN}
            max={OPACITY_MAX}
            step={OPACITY_STEP}
            value={settings.windowOpacity}
            style={{ '--fill': `${((settings.windowOpacity - OPACITY_MIN) / (OPACITY_MAX - OPACITY_MIN)) * 100}%` }}
            aria-label="Window opacity"
            onInput={(e) => slide(e, false)}
            onChange={(e) => slide(e, true)}
          />
          <span class="opacity-value">{opacityPercent(settings.windowOpacity)}</span>
        </div>
      </Section>

      <Section title="Features">
        {FEATURES.map((f) => (
          <div class="feature-row" key={f.field} data-field={f.field}>
            <div class="feature-text">
              <div class="feature-label">{f.label}</div>
              <div class="feature-desc">{f.description}</div>
            </div>
            <Switch on={settings[f.field] === true} label={f.label} onFlip={() => flip(f.field)} />
          </div>
        ))}
        {featureError && (
          <div class="form-error" role="alert">
            {featureError}
          </div>
        )}
      </Section>

      <Section title="Privacy">
        <div class="feature-row" data-field="telemetryEnabled">
          <div class="feature-text">
            <div class="feature-label">Send Crash Reports</div>
            <div class="feature-desc">
              Anonymous crash reports help us fix bugs. Off by default. Takes effect on next restart.
            </div>
          </div>
          <Switch on={settings.telemetryEnabled === true} label="Send Crash Reports" onFlip={() => flip('telemetryEnabled')} />
        </div>
      </Section>
    </section>
  );
}
