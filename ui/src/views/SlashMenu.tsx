import type { SlashItem } from '../lib/slash';

export const SLASH_MENU_ID = 'slash-menu';
export const slashOptionId = (index: number) => `slash-option-${index}`;

/**
 * The list under the input row while its text starts with "/". The text area keeps the focus
 * (it points at the highlighted row with aria-activedescendant), so typing goes on narrowing the
 * list; arrows move, Enter or Tab chooses, Escape closes. A click chooses too.
 */
export function SlashMenu({
  items,
  highlighted,
  choose,
  highlight,
}: {
  items: readonly SlashItem[];
  highlighted: number;
  choose: (item: SlashItem) => void;
  highlight: (index: number) => void;
}) {
  return (
    <ul class="slash-menu" id={SLASH_MENU_ID} role="listbox" aria-label="Commands and prompts">
      {items.map((item, i) => (
        <li
          key={`${item.kind}:${item.name}`}
          id={slashOptionId(i)}
          role="option"
          aria-selected={i === highlighted}
          class={i === highlighted ? 'slash-item active' : 'slash-item'}
          data-kind={item.kind}
          // The text area keeps the focus while the pointer picks.
          onMouseDown={(e) => e.preventDefault()}
          onMouseEnter={() => highlight(i)}
          onClick={() => choose(item)}
        >
          <span class="slash-name">/{item.name}</span>
          <span class="slash-description">{item.description}</span>
        </li>
      ))}
    </ul>
  );
}
