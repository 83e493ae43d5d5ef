import type { Tab } from '../stores/ui';
import { Icon, type IconName } from './icons';

const TEXTS: Record<Exclude<Tab, 'ask'>, { icon: IconName; title: string; sub: string }> = {
  running: { icon: 'activity', title: 'Running', sub: 'The steps of the current run will show here.' },
  memory: { icon: 'brain', title: 'Memory', sub: 'The facts Zarn remembers about you will show here.' },
  workflows: { icon: 'flow', title: 'Workflows', sub: 'Saved prompts and their schedules will show here.' },
  settings: { icon: 'settings', title: 'Settings', sub: 'Account, provider, theme and voice settings will show here.' },
};

export function TabPlaceholder({ tab }: { tab: Exclude<Tab, 'ask'> }) {
  const t = TEXTS[tab];
  return (
    <section class="tab-placeholder" data-tab={tab}>
      <span class="tab-placeholder-icon">
        <Icon name={t.icon} size={18} />
      </span>
      <h2>{t.title}</h2>
      <p>{t.sub}</p>
    </section>
  );
}
