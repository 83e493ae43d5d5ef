import { ChevronDown } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { errorText } from '../lib/errors';
import { AUTO_MODEL, hasModelChoice, modelFor, modelOptions } from '../lib/models';
import { PROVIDERS, currentProvider } from '../lib/settingsRules';
import { chatStore, settingsStore } from '../stores';
import { useStore } from '../stores/store';
import { LineIcon } from './icons';

/** The assistant's modes as the backend knows them, by the names the user sees. */
export const AGENT_MODES: readonly { id: string; label: string }[] = [
  { id: 'desk', label: 'Desk' },
  { id: 'code', label: 'Code' },
  { id: 'ask', label: 'Ask' },
  { id: 'orchestrator', label: 'Orchestrator' },
  { id: 'voice', label: 'Voice' },
];

/** A provider's listed models, asked for when the provider is picked; empty while unknown. */
export function useListedModels(provider: string): { models: string[]; error: string | null } {
  const [state, setState] = useState<{ models: string[]; error: string | null }>({ models: [], error: null });
  useEffect(() => {
    if (!hasModelChoice(provider)) {
      setState({ models: [], error: null });
      return;
    }
    let live = true;
    bridge()
      .invoke('models:list', { provider })
      .then(
        (r) => {
          const models = (r as { models?: unknown } | null)?.models;
          if (live) setState({ models: Array.isArray(models) ? models.filter((m): m is string => typeof m === 'string') : [], error: null });
        },
        (e) => live && setState({ models: [], error: errorText(e, 'The models could not be listed') }),
      );
    return () => {
      live = false;
    };
  }, [provider]);
  return state;
}

/** The model the next message goes to: the one picked here, else the settings' choice. */
export function nextModel(picked: string | null, provider: string, providerModels: unknown): string {
  return picked ?? modelFor(provider, providerModels);
}

export type PickerFocus = 'model' | 'mode';

/**
 * The provider, model and mode of the next message, next to the input: a button naming them that
 * opens a small panel of three lists. A change applies from the next message on; the settings'
 * defaults stay as they are. `request` opens the panel from elsewhere (the slash menu) with the
 * focus on one of its lists.
 */
export function ModelPicker({ request }: { request: { focus: PickerFocus; at: number } | null }) {
  const { provider, pickedModel, mode, isStreaming } = useStore(chatStore);
  const { providerModels } = useStore(settingsStore);
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const modelList = useRef<HTMLSelectElement>(null);
  const modeList = useRef<HTMLSelectElement>(null);
  const { models, error } = useListedModels(provider);
  const model = nextModel(pickedModel, provider, providerModels);
  const providerLabel = currentProvider(provider).label;

  useEffect(() => {
    if (!request) return;
    setOpen(true);
    // After the panel is drawn.
    requestAnimationFrame(() => (request.focus === 'mode' ? modeList : modelList).current?.focus());
  }, [request]);

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };

  const summary = `${providerLabel} · ${model}${mode === 'desk' ? '' : ` · ${mode}`}`;
  return (
    <div class="model-picker">
      <button
        ref={button}
        type="button"
        class="hint-btn picker-btn"
        aria-haspopup="dialog"
        aria-expanded={open}
        aria-label={`Model for the next message: ${summary}`}
        title="Model for the next message"
        onClick={() => setOpen(!open)}
      >
        <span class="picker-summary">{model === AUTO_MODEL ? providerLabel : model}</span>
        <LineIcon icon={ChevronDown} size={11} />
      </button>
      {open && (
        <div
          class="picker-panel"
          role="dialog"
          aria-label="Model for the next message"
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              e.stopPropagation();
              close(true);
            }
          }}
          onFocusOut={(e) => {
            // Leaving the panel with Tab or a click elsewhere closes it.
            const next = e.relatedTarget as Node | null;
            if (next && !(e.currentTarget as HTMLElement).contains(next) && next !== button.current) close(false);
          }}
        >
          <label class="picker-field">
            <span class="caption">Provider</span>
            <select
              class="text-field"
              value={provider}
              disabled={isStreaming}
              onChange={(e) => chatStore.pickModel((e.target as HTMLSelectElement).value, null)}
            >
              {PROVIDERS.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.label}
                </option>
              ))}
            </select>
          </label>
          <label class="picker-field">
            <span class="caption">Model</span>
            <select
              ref={modelList}
              class="text-field picker-model"
              value={model}
              disabled={isStreaming || !hasModelChoice(provider)}
              onChange={(e) => chatStore.pickModel(provider, (e.target as HTMLSelectElement).value)}
            >
              {modelOptions(models, model).map((m) => (
                <option key={m} value={m}>
                  {m === AUTO_MODEL ? 'auto (default)' : m}
                </option>
              ))}
            </select>
          </label>
          {error && <div class="picker-error">{error}</div>}
          <label class="picker-field">
            <span class="caption">Mode</span>
            <select ref={modeList} class="text-field picker-mode" value={mode} onChange={(e) => chatStore.setMode((e.target as HTMLSelectElement).value)}>
              {AGENT_MODES.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.label}
                </option>
              ))}
            </select>
          </label>
        </div>
      )}
    </div>
  );
}
