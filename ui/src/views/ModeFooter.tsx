import { uiStore } from '../stores';
import { useStore } from '../stores/store';
import type { RunMode } from '../stores/ui';

const MODES: { id: RunMode; label: string }[] = [
  { id: 'local', label: 'Local' },
  { id: 'cloud', label: 'Cloud' },
  { id: 'hybrid', label: 'Hybrid' },
];

function Hint({ label, keys }: { label: string; keys: string[] }) {
  return (
    <span class="hint">
      {label}
      {keys.map((k) => (
        <kbd key={k}>{k}</kbd>
      ))}
    </span>
  );
}

export function ModeFooter() {
  const { mode } = useStore(uiStore);
  return (
    <footer class="palette-footer">
      <div class="mode-switch" role="radiogroup">
        {MODES.map((m) => (
          <button
            key={m.id}
            role="radio"
            aria-checked={m.id === mode}
            class={m.id === mode ? 'active' : ''}
            onClick={() => uiStore.setMode(m.id)}
          >
            {m.label}
          </button>
        ))}
      </div>
      <span class="footer-spacer" />
      <div class="hints">
        <Hint label="Nav" keys={['↑', '↓']} />
        <span class="hint-dot">·</span>
        <Hint label="Open" keys={['⏎']} />
        <span class="hint-dot">·</span>
        <Hint label="Stream" keys={['⇧⏎']} />
        <span class="hint-dot">·</span>
        <Hint label="Dismiss" keys={['esc']} />
      </div>
    </footer>
  );
}
