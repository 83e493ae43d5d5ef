import { Radar } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { errorText } from '../lib/errors';
import { AUTO_MODEL, modelFor, modelOptions, parseServers, serverHost, withEntry, type LocalServer } from '../lib/models';
import { settingsStore } from '../stores';
import { useStore } from '../stores/store';
import { LineIcon } from './icons';
import { saveSettings } from './SettingsTab';

/** The model list of a provider from models_list; "auto" keeps the provider's default. */
export function ModelChoice({ provider }: { provider: string }) {
  const settings = useStore(settingsStore);
  const chosen = modelFor(provider, settings.providerModels);
  const base = settings.providerBaseUrls?.[provider] ?? '';
  const hasKey = settings.apiKeysConfigured?.[provider] === true;
  const [listed, setListed] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);

  // Asked again when the provider's address changes (the list belongs to the host it came from)
  // and when a key was saved (a list refused for the missing key can be had now).
  useEffect(() => {
    let live = true;
    setLoading(true);
    setError(null);
    bridge()
      .invoke('models:list', { provider })
      .then(
        (r) => {
          const models = (r as { models?: unknown } | null)?.models;
          if (live) setListed(Array.isArray(models) ? models.filter((m): m is string => typeof m === 'string') : []);
        },
        (e) => {
          if (live) {
            setListed([]);
            setError(errorText(e, 'The models could not be listed'));
          }
        },
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [provider, base, hasKey]);

  const choose = (value: string) =>
    // The whole map is saved: the backend replaces the member, it does not merge inside it.
    void saveSettings({
      providerModels: withEntry(settingsStore.get().providerModels, provider, value === AUTO_MODEL ? '' : value),
    });

  return (
    <>
      <label class="caption settings-caption">Model</label>
      <select
        class="text-field model-select"
        aria-label="Model"
        data-provider={provider}
        value={chosen}
        onChange={(e) => choose((e.target as HTMLSelectElement).value)}
      >
        {modelOptions(listed, chosen).map((m) => (
          <option key={m} value={m}>
            {m === AUTO_MODEL ? 'auto (the provider’s default)' : m}
          </option>
        ))}
      </select>
      {loading && <p class="settings-note">Listing models…</p>}
      {error && <div class="form-error">{error}</div>}
    </>
  );
}

/** The local OpenAI-compatible server: its address, detection on this machine, and its model. */
export function LocalServerSettings() {
  const settings = useStore(settingsStore);
  const current = settings.providerBaseUrls?.local ?? '';
  const [text, setText] = useState('');
  const [servers, setServers] = useState<LocalServer[] | null>(null);
  const [detecting, setDetecting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const saveBase = (url: string) =>
    saveSettings({ providerBaseUrls: withEntry(settingsStore.get().providerBaseUrls, 'local', url) });
  const save = () => {
    if (text.trim() === '' || text.trim() === current) return;
    void saveBase(text);
    setText('');
  };
  const detect = () => {
    setDetecting(true);
    setError(null);
    bridge()
      .invoke('models:detectLocal')
      .then(
        (r) => setServers(parseServers(r)),
        (e) => setError(errorText(e, 'Detection failed')),
      )
      .finally(() => setDetecting(false));
  };
  const use = (server: LocalServer) => {
    const patch: Parameters<typeof saveSettings>[0] = {
      providerBaseUrls: withEntry(settingsStore.get().providerBaseUrls, 'local', server.url),
    };
    if (server.models.length > 0) patch.providerModels = withEntry(settingsStore.get().providerModels, 'local', server.models[0]);
    void saveSettings(patch);
  };

  return (
    <div class="local-server">
      <label class="caption settings-caption">Local server address (OpenAI-compatible)</label>
      <div class="field-row">
        <input
          class="text-field"
          type="text"
          value={text}
          placeholder={current || 'http://127.0.0.1:11434'}
          aria-label="Local server address"
          spellcheck={false}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') save();
          }}
        />
        <button class="small-btn" disabled={text.trim() === ''} onClick={save}>
          Save
        </button>
        <button class="small-btn accent" disabled={detecting} onClick={detect}>
          <LineIcon icon={Radar} size={11} /> {detecting ? 'Detecting…' : 'Detect'}
        </button>
      </div>
      {error && <div class="form-error">{error}</div>}
      {servers !== null && servers.length === 0 && <p class="settings-note">No local model server answered on this machine.</p>}
      {servers !== null && servers.length > 0 && (
        <ul class="detected-list" aria-label="Detected servers">
          {servers.map((s) => (
            <li class="remembered-item" key={s.url} data-url={s.url}>
              <span class="remembered-label">
                {serverHost(s.url)} · {s.models.length === 1 ? '1 model' : `${s.models.length} models`}
              </span>
              {s.url === current ? (
                <span class="provider-tag ok">in use</span>
              ) : (
                <button class="small-btn" onClick={() => use(s)}>
                  Use
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <ModelChoice provider="local" />
    </div>
  );
}
