import { Icon, type IconName } from './icons';
import { WelcomeOrb } from './PresenceOrb';

const FEATURES: { icon: IconName; title: string; sub: string }[] = [
  { icon: 'spark', title: 'Multi-agent orchestration', sub: 'Specialists work in parallel under one plan.' },
  { icon: 'eye', title: 'Screen-aware context', sub: "Answers about what's on your screen." },
  { icon: 'brain', title: 'Private memory', sub: 'Remembers on-device, forgets on command.' },
  { icon: 'flow', title: 'Workflow builder', sub: 'Chain triggers, reads, agents, sends.' },
  { icon: 'terminal', title: 'Sandboxed execution', sub: 'Runs code in isolation before touching real files.' },
  { icon: 'shield', title: 'Local-first', sub: 'Cloud only when you ask for it.' },
];

export function OnboardingPanel({ onDone }: { onDone: () => void }) {
  return (
    <section class="onboard-panel">
      <WelcomeOrb />
      <h1 class="onboard-title">
        Welcome. <span class="gradient-text">I am Zarn.</span>
      </h1>
      <p class="onboard-text">
        A quiet, capable presence on your desktop. I see what you see, remember what matters, and orchestrate agents
        to do real work - all without leaving your machine by default.
      </p>
      <p class="onboard-keys">
        Summon me anytime with <kbd>Alt</kbd>
        <kbd>Space</kbd> or say <kbd>"Hey Zarn"</kbd>
      </p>
      <div class="onboard-grid">
        {FEATURES.map((f) => (
          <div class="onboard-feature" key={f.title}>
            <span class="onboard-feature-icon">
              <Icon name={f.icon} size={10} />
            </span>
            <div>
              <div class="onboard-feature-title">{f.title}</div>
              <div class="onboard-feature-sub">{f.sub}</div>
            </div>
          </div>
        ))}
      </div>
      <button class="primary-btn" onClick={onDone}>
        Get started
      </button>
    </section>
  );
}
