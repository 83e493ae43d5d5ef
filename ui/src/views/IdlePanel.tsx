import { greetingFor } from '../lib/greeting';
import { RecentConversations } from './HistoryView';
import { Icon, type IconName } from './icons';
import { IdleOrb } from './PresenceOrb';

const SUGGESTIONS: { icon: IconName; text: string }[] = [
  { icon: 'camera', text: "What's on my screen?" },
  { icon: 'bolt', text: 'Show CPU and RAM usage' },
  { icon: 'folder', text: 'List my Desktop files' },
  { icon: 'clipboard', text: "What's in my clipboard?" },
  { icon: 'globe', text: 'Search the web for...' },
  { icon: 'bell', text: 'Set a reminder' },
];

export function IdlePanel({ onSuggestion }: { onSuggestion: (text: string) => void }) {
  return (
    <section class="idle-panel">
      <IdleOrb />
      <h1 class="idle-greeting">
        {greetingFor(new Date().getHours())}. <span class="accent">Zarn</span> is ready.
      </h1>
      <p class="idle-hint">Type below or click a suggestion to get started</p>
      <div class="suggestions">
        {SUGGESTIONS.map((s) => (
          <button key={s.text} class="suggestion" onClick={() => onSuggestion(s.text)}>
            <Icon name={s.icon} size={13} />
            {s.text}
          </button>
        ))}
      </div>
      <RecentConversations />
    </section>
  );
}
