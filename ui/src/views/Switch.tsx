/** An on/off switch; `disabled` with a title says why it cannot be flipped here. */
export function Switch({ on, label, onFlip, disabled, title }: { on: boolean; label: string; onFlip: () => void; disabled?: boolean; title?: string }) {
  return (
    <button class={on ? 'switch on' : 'switch'} role="switch" aria-checked={on} aria-label={label} onClick={onFlip} disabled={disabled} title={title}>
      <i />
    </button>
  );
}
