import { uiStore } from '../stores';
import { useStore } from '../stores/store';
import type { Tab } from '../stores/ui';

const TABS: { id: Tab; label: string }[] = [
  { id: 'ask', label: 'Ask' },
  { id: 'running', label: 'Running' },
  { id: 'memory', label: 'Memory' },
  { id: 'workflows', label: 'Workflows' },
  { id: 'settings', label: 'Settings' },
];

export function TabBar() {
  const { tab, runningCount } = useStore(uiStore);
  return (
    <nav class="mode-nav">
      {TABS.map((t) => (
        <button key={t.id} class={t.id === tab ? 'mode-tab active' : 'mode-tab'} onClick={() => uiStore.setTab(t.id)}>
          {t.label}
        </button>
      ))}
      <span class="mode-nav-spacer" />
      <span class={runningCount > 0 ? 'state-chip running' : 'state-chip'}>
        {runningCount > 0 ? `● running · ${runningCount} agents` : 'ready'}
      </span>
    </nav>
  );
}
