/** The orb of the input row and the mini bar; its inner disc breathes while active. */
export function PaletteOrb({ active }: { active: boolean }) {
  return <div class={active ? 'palette-orb thinking' : 'palette-orb'} data-active={active ? 'true' : 'false'} aria-hidden="true" />;
}

/** The large orb of the greeting panel: a blurred halo and a lit core. */
export function IdleOrb() {
  return (
    <div class="idle-orb-wrap" aria-hidden="true">
      <div class="idle-orb" />
      <div class="idle-orb core" />
    </div>
  );
}

/** The welcome panel's smaller version of the idle orb. */
export function WelcomeOrb() {
  return (
    <div class="idle-orb-wrap welcome" aria-hidden="true">
      <div class="idle-orb" />
      <div class="idle-orb core" />
    </div>
  );
}
