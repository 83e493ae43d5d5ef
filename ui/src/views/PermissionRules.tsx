import { ArrowDown, ArrowUp, Pencil, Plus, Trash2 } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { errorText } from '../lib/errors';
import {
  RULE_ACTIONS,
  RULE_MATCHES,
  moveRule,
  putRule,
  removeRule,
  ruleFromFields,
  ruleLabel,
  rulesOf,
  type PermissionRule,
  type RuleAction,
  type RuleMatch,
} from '../lib/permissionRules';
import { escapeHidden } from '../lib/shownText';
import { settingsStore } from '../stores';
import { useStore } from '../stores/store';
import { LineIcon } from './icons';
import '../styles/permission-rules.css';

/**
 * Saves the whole list. The page's copy changes only once the backend took it: a rule it refuses
 * (a pattern that does not compile) must not show as if it were in force.
 */
function saveRules(rules: PermissionRule[]): Promise<string | null> {
  return bridge()
    .invoke('settings:save', { permissionRules: rules })
    .then(
      () => {
        settingsStore.update({ permissionRules: rules });
        return null;
      },
      (e) => errorText(e, 'The rules could not be saved.'),
    );
}

/** The fields of one rule; with no rule, a new one is added at the end. */
function RuleEditor({ index, rule, done }: { index: number; rule: PermissionRule | null; done: () => void }) {
  const [tool, setTool] = useState(rule?.tool ?? '');
  const [pattern, setPattern] = useState(rule?.pattern ?? '');
  const [match, setMatch] = useState<RuleMatch>(rule?.match ?? 'prefix');
  const [action, setAction] = useState<RuleAction>(rule?.action ?? 'ask');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);
  const submit = (e: Event) => {
    e.preventDefault();
    if (saving) return;
    if (tool.trim() === '') {
      setError('Name a tool (for example execute_command), an MCP tool, or * for every tool.');
      return;
    }
    setSaving(true);
    // Read at the click, so a change made meanwhile (a rule saved from a card) is kept.
    const current = rulesOf(settingsStore.get().permissionRules);
    void saveRules(putRule(current, rule ? index : current.length, ruleFromFields(tool, pattern, match, action))).then((refused) => {
      setSaving(false);
      if (refused) setError(refused);
      else done();
    });
  };
  const title = rule ? 'Edit rule' : 'New rule';
  return (
    <form class="rule-editor" aria-label={title} onSubmit={submit} onKeyDown={(e) => e.key === 'Escape' && done()}>
      <label class="caption settings-caption" for="rule-tool">
        Tool
      </label>
      <input
        id="rule-tool"
        ref={first}
        class="text-field"
        type="text"
        value={tool}
        placeholder="execute_command, write_file, mcp__server__tool or *"
        spellcheck={false}
        onInput={(e) => setTool((e.target as HTMLInputElement).value)}
      />
      <label class="caption settings-caption" for="rule-pattern">
        Pattern (the command line or the path; empty: every call)
      </label>
      <input
        id="rule-pattern"
        class="text-field"
        type="text"
        value={pattern}
        spellcheck={false}
        onInput={(e) => setPattern((e.target as HTMLInputElement).value)}
      />
      <div class="rule-editor-row">
        <label class="caption" for="rule-match">
          Match
        </label>
        <select id="rule-match" class="text-field" value={match} onChange={(e) => setMatch((e.target as HTMLSelectElement).value as RuleMatch)}>
          {RULE_MATCHES.map((m) => (
            <option key={m.value} value={m.value}>
              {m.label}
            </option>
          ))}
        </select>
        <label class="caption" for="rule-action">
          Then
        </label>
        <select
          id="rule-action"
          class="text-field"
          value={action}
          onChange={(e) => setAction((e.target as HTMLSelectElement).value as RuleAction)}
        >
          {RULE_ACTIONS.map((a) => (
            <option key={a.value} value={a.value}>
              {a.label}
            </option>
          ))}
        </select>
      </div>
      {error && (
        <div class="form-error" role="alert">
          {error}
        </div>
      )}
      <div class="rule-editor-actions">
        <button type="submit" class="small-btn accent" disabled={saving}>
          Save rule
        </button>
        <button type="button" class="small-btn" onClick={done}>
          Cancel
        </button>
      </div>
    </form>
  );
}

/**
 * The permission rules, top to bottom as they are read: each can be edited, moved and removed
 * with named buttons, and new ones added at the end.
 */
export function PermissionRules() {
  const rules = rulesOf(useStore(settingsStore).permissionRules);
  // The rule being edited, or "new" while one is added at the end.
  const [editing, setEditing] = useState<number | 'new' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const list = useRef<HTMLUListElement>(null);
  // After a move the focus follows the rule, so pressing the same button again moves it on.
  const [focusAfter, setFocusAfter] = useState<{ index: number; button: string } | null>(null);
  useEffect(() => {
    if (!focusAfter) return;
    const row = list.current?.querySelectorAll('.rule-item')[focusAfter.index];
    const button = row?.querySelector<HTMLButtonElement>(`button[data-do="${focusAfter.button}"]:not(:disabled)`) ?? row?.querySelector<HTMLButtonElement>('button:not(:disabled)');
    button?.focus();
    setFocusAfter(null);
  }, [focusAfter]);

  const change = (next: (current: PermissionRule[]) => PermissionRule[], focus?: { index: number; button: string }) => {
    const current = rulesOf(settingsStore.get().permissionRules);
    void saveRules(next(current)).then((refused) => {
      setError(refused);
      if (!refused && focus) setFocusAfter(focus);
    });
  };

  return (
    <div class="permission-rules" data-field="permissionRules">
      <div class="feature-label">Rules</div>
      <p class="settings-note">
        Read top to bottom; the first rule that meets a call decides. Block wins over “Always allow”; with no rule, the switch
        above decides.
      </p>
      {rules.length === 0 ? (
        <p class="settings-note">No rules.</p>
      ) : (
        <ul class="remembered-list" aria-label="Permission rules" ref={list}>
          {rules.map((rule, i) =>
            editing === i ? (
              <li key={`edit-${i}`} class="rule-item editing">
                <RuleEditor index={i} rule={rule} done={() => setEditing(null)} />
              </li>
            ) : (
              <li key={`${i}-${ruleLabel(rule)}`} class="rule-item remembered-item" data-rule={i} data-action={rule.action}>
                <span class="remembered-label">{escapeHidden(ruleLabel(rule))}</span>
                <button class="icon-btn" data-do="edit" aria-label={`Edit rule ${i + 1}`} title="Edit" onClick={() => setEditing(i)}>
                  <LineIcon icon={Pencil} size={12} />
                </button>
                <button
                  class="icon-btn"
                  data-do="up"
                  aria-label={`Move rule ${i + 1} up`}
                  title="Move up"
                  disabled={i === 0}
                  onClick={() => change((r) => moveRule(r, i, -1), { index: i - 1, button: 'up' })}
                >
                  <LineIcon icon={ArrowUp} size={12} />
                </button>
                <button
                  class="icon-btn"
                  data-do="down"
                  aria-label={`Move rule ${i + 1} down`}
                  title="Move down"
                  disabled={i === rules.length - 1}
                  onClick={() => change((r) => moveRule(r, i, 1), { index: i + 1, button: 'down' })}
                >
                  <LineIcon icon={ArrowDown} size={12} />
                </button>
                <button
                  class="icon-btn danger"
                  data-do="remove"
                  aria-label={`Remove rule ${i + 1}`}
                  title="Remove"
                  onClick={() => change((r) => removeRule(r, i), { index: Math.max(0, i - 1), button: 'remove' })}
                >
                  <LineIcon icon={Trash2} size={12} />
                </button>
              </li>
            ),
          )}
        </ul>
      )}
      {error && (
        <div class="form-error" role="alert">
          {error}
        </div>
      )}
      {editing === 'new' ? (
        <RuleEditor index={-1} rule={null} done={() => setEditing(null)} />
      ) : (
        <button class="small-btn add-rule" onClick={() => setEditing('new')}>
          <LineIcon icon={Plus} size={11} /> Add rule
        </button>
      )}
    </div>
  );
}
