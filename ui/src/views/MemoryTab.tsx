import { Brain } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { settingsStore } from '../stores';
import { useStore } from '../stores/store';
import { LineIcon } from './icons';

function readFacts(result: unknown): string[] | null {
  const facts = (result as { facts?: unknown } | null)?.facts;
  return Array.isArray(facts) ? facts.filter((f): f is string => typeof f === 'string') : null;
}

/** The facts Zarn remembers about the user, and a field to add one. */
export function MemoryTab() {
  const { userFacts } = useStore(settingsStore);
  const [facts, setFacts] = useState<string[]>([]);
  const [text, setText] = useState('');
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    bridge()
      .invoke('memory:getFacts')
      .then((result) => {
        const list = readFacts(result);
        if (list && list.length > 0) setFacts(list);
      })
      .catch(() => {});
  }, []);

  useEffect(() => {
    if (Array.isArray(userFacts) && userFacts.length > 0) setFacts(userFacts);
  }, [userFacts]);

  const save = async () => {
    const fact = text.trim();
    if (fact === '' || saving) return;
    setSaving(true);
    try {
      await bridge().invoke('memory:appendFact', { fact });
      const next = [...facts, fact];
      setFacts(next);
      // The settings copy follows, so the list is the same when the tab opens again.
      settingsStore.update({ userFacts: next });
      setText('');
    } catch {
      // The list and the field stay as they were.
    } finally {
      setSaving(false);
    }
  };

  return (
    <section class="tab-panel memory-tab">
      <div class="memory-bar">
        <div class="field-row">
          <input
            class="text-field"
            type="text"
            value={text}
            placeholder="Tell Zarn something to remember…"
            aria-label="Fact to remember"
            onInput={(e) => setText((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.isComposing) {
                e.preventDefault();
                void save();
              }
            }}
          />
          <button class="small-btn accent" disabled={text.trim() === '' || saving} onClick={() => void save()}>
            {saving ? '…' : 'Save'}
          </button>
        </div>
        <div class="field-hint">Facts are injected into every conversation as context</div>
      </div>
      {facts.length === 0 ? (
        <div class="tab-empty">
          <span class="tab-empty-icon">
            <LineIcon icon={Brain} size={18} />
          </span>
          <div class="tab-empty-title">No facts saved yet</div>
          <div class="tab-empty-sub mono">
            Tell Zarn your preferences above, or say
            <br />
            "remember that I prefer dark mode"
          </div>
        </div>
      ) : (
        <ul class="fact-list">
          {facts.map((fact, i) => (
            <li class="fact" key={i}>
              <span class="fact-icon">
                <LineIcon icon={Brain} size={13} />
              </span>
              <div class="fact-body">
                <div class="fact-text">
                  <bdi>{fact}</bdi>
                </div>
                <div class="fact-index">fact #{i + 1}</div>
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
