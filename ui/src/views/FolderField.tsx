import { Plus } from 'lucide-preact';
import { LineIcon } from './icons';

/**
 * A folder typed as a path, with its Add button; Enter adds too. The field shows what the
 * caller holds, so a refused folder stays in it to be corrected.
 */
export function FolderField({
  value,
  onInput,
  onAdd,
  label,
  placeholder = '/home/me/projects',
  busy = false,
}: {
  value: string;
  onInput: (value: string) => void;
  onAdd: () => void;
  label: string;
  placeholder?: string;
  busy?: boolean;
}) {
  const empty = value.trim() === '';
  return (
    <div class="field-row">
      <input
        class="text-field"
        type="text"
        value={value}
        placeholder={placeholder}
        aria-label={label}
        spellcheck={false}
        onInput={(e) => onInput((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !empty && !busy) onAdd();
        }}
      />
      <button class="small-btn" disabled={empty || busy} onClick={onAdd}>
        <LineIcon icon={Plus} size={11} /> {busy ? 'Adding…' : 'Add'}
      </button>
    </div>
  );
}
