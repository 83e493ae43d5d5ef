import { Server } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { localOffer, parseServers, withEntry } from '../lib/models';
import { chatStore, settingsStore } from '../stores';
import { Icon, LineIcon, type IconName } from './icons';
import { saveSettings } from './SettingsTab';
import { WelcomeOrb } from './PresenceOrb';

const FEATURES: { icon: IconName; title: string; sub: string }[] = [
  { icon: 'spark', title: 'Multi-agent orchestration', sub: 'Specialists work in parallel under one plan.' },
  { icon: 'eye', title: 'Screen-aware context', sub: "Answers about what's on your screen." },
  { icon: 'brain', title: 'Private memory', sub: 'Remembers on-device, forgets on command.' },
  { icon: 'flow', title: 'Workflow builder', sub: 'Chain triggers, reads, agents, sends.' },
  { icon: 'terminal', title: 'Sandboxed execution', sub: 'Runs code in isolation before touching real files.' },
  { icon: 'shield', title: 'Local-first', sub: 'Cloud only when you ask for it.' },
];

/** A model server already running on this machine, offered as the provider before anything else. */
function useLocalOffer() {
  const [offer, setOffer] = useState<ReturnType<typeof localOffer>>(null);
  useEffect(() => {
    let live = true;
    bridge()
      .invoke('models:detectLocal')
      .then((r) => live && setOffer(localOffer(parseServers(r))))
      .catch(() => {
        // Nothing to offer; the panel is the same without it.
      });
    return () => {
      live = false;
    };
  }, []);
  return offer;
}

export function OnboardingPanel({ onDone }: { onDone: () => void }) {
  const offer = useLocalOffer();
  const useLocal = () => {
    if (!offer) return;
    const s = settingsStore.get();
    chatStore.setProvider('local');
    void saveSettings({
      defaultProvider: 'local',
      providerBaseUrls: withEntry(s.providerBaseUrls, 'local', offer.url),
      providerModels: withEntry(s.providerModels, 'local', offer.model),
    });
    onDone();
  };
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
      {/* Side by side, so the offer adds no height to a panel that already fills the window. */}
      <div class="onboard-actions">
        {offer && (
          <button class="small-btn accent onboard-local" data-url={offer.url} onClick={useLocal}>
            <LineIcon icon={Server} size={12} /> {offer.text}
          </button>
        )}
        <button class="primary-btn" onClick={onDone}>
          Get started
        </button>
      </div>
    </section>
  );
}
