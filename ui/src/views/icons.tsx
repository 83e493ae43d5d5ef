import type { JSX } from 'preact';
import type { LucideIcon } from 'lucide-preact';

// The page's own line icons, drawn on a 24-unit grid with round caps and joins.
const PATHS = {
  search: <><circle cx="11" cy="11" r="6.5" /><path d="M16 16l4.5 4.5" /></>,
  mic: <><rect x="9" y="3" width="6" height="11" rx="3" /><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21" /></>,
  file: <><path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z" /><path d="M14 3v5h5" /></>,
  fileText: <><path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z" /><path d="M14 3v5h5M9 13h6M9 17h6" /></>,
  filePen: <><path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h3" /><path d="M14 3v5h5v3" /><path d="M13 21v-2.5l5-5 2.5 2.5-5 5z" /></>,
  terminal: <><rect x="3" y="4" width="18" height="16" rx="2.5" /><path d="M7 9.5l3 2.5-3 2.5M13 15h4" /></>,
  mail: <><rect x="3" y="5" width="18" height="14" rx="2.5" /><path d="M3.5 7l8.5 6 8.5-6" /></>,
  brain: <><path d="M12 5.5a3 3 0 0 0-5.6-1.4A3 3 0 0 0 4 8a3.2 3.2 0 0 0 .6 5.4A3 3 0 0 0 8 18a3 3 0 0 0 4 1.5z" /><path d="M12 5.5a3 3 0 0 1 5.6-1.4A3 3 0 0 1 20 8a3.2 3.2 0 0 1-.6 5.4A3 3 0 0 1 16 18a3 3 0 0 1-4 1.5" /></>,
  clip: <path d="M20.5 11.5l-8.3 8.3a5 5 0 0 1-7.1-7.1l8.8-8.8a3.4 3.4 0 0 1 4.8 4.8l-8.7 8.7a1.7 1.7 0 0 1-2.4-2.4l7.9-7.9" />,
  spark: <path d="M12 3l1.9 6.1L20 11l-6.1 1.9L12 19l-1.9-6.1L4 11l6.1-1.9z" />,
  eye: <><path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z" /><circle cx="12" cy="12" r="3" /></>,
  settings: <><circle cx="12" cy="12" r="3" /><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1" /></>,
  send: <path d="M21 3L10.5 13.5M21 3l-6.5 18-4-7.5-7.5-4z" />,
  check: <path d="M5 12.5l4.5 4.5L19 7.5" />,
  close: <path d="M6 6l12 12M18 6L6 18" />,
  plus: <path d="M12 5v14M5 12h14" />,
  play: <path d="M7.5 4.5l12 7.5-12 7.5z" />,
  flow: <><circle cx="6" cy="6" r="2.5" /><circle cx="18" cy="18" r="2.5" /><path d="M8.5 6H15a3 3 0 0 1 0 6H9a3 3 0 0 0 0 6h6.5" /></>,
  db: <><ellipse cx="12" cy="5.5" rx="7" ry="2.5" /><path d="M5 5.5v13c0 1.4 3.1 2.5 7 2.5s7-1.1 7-2.5v-13M5 12c0 1.4 3.1 2.5 7 2.5s7-1.1 7-2.5" /></>,
  shield: <path d="M12 3l7.5 3v6c0 4.6-3.2 7.9-7.5 9-4.3-1.1-7.5-4.4-7.5-9V6z" />,
  globe: <><circle cx="12" cy="12" r="9" /><path d="M3 12h18M12 3c2.5 2.6 3.7 5.6 3.7 9s-1.2 6.4-3.7 9c-2.5-2.6-3.7-5.6-3.7-9S9.5 5.6 12 3z" /></>,
  minimize: <path d="M4 14h6v6M20 10h-6V4M14 10l6.5-6.5M3.5 20.5L10 14" />,
  maximize: <path d="M15 3.5h5.5V9M9 20.5H3.5V15M20.5 3.5L14 10M3.5 20.5L10 14" />,
  bolt: <path d="M13 2.5L4.5 13.5H11l-1 8 8.5-11H12z" />,
  pencil: <><path d="M4 20h4L19 9l-4-4L4 16z" /><path d="M13 7l4 4" /></>,
  wrench: <path d="M14.5 4a5 5 0 0 0 5.5 5.9 5 5 0 0 1-6.6 3.5L6.5 20.3a2 2 0 0 1-2.8-2.8l6.9-6.9A5 5 0 0 1 14.5 4z" />,
  folder: <path d="M3 7.5A2.5 2.5 0 0 1 5.5 5H9l2 2.5h7.5A2.5 2.5 0 0 1 21 10v7.5a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 17.5z" />,
  camera: <><path d="M4.5 8H7l2-3h6l2 3h2.5A1.5 1.5 0 0 1 21 9.5v8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5v-8A1.5 1.5 0 0 1 4.5 8z" /><circle cx="12" cy="13" r="3.5" /></>,
  rocket: <><path d="M12 2.5c3 2 5 5.5 5 9.5v4H7v-4c0-4 2-7.5 5-9.5z" /><circle cx="12" cy="10" r="1.6" /><path d="M7 13.5l-2.5 2.5v3.5L7 18M17 13.5l2.5 2.5v3.5L17 18M10 19.5l2 2 2-2" /></>,
  link: <path d="M10 14a4 4 0 0 0 5.7 0l3.1-3.1a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3.1 3.1a4 4 0 0 0 5.7 5.7l1-1" />,
  keyboard: <><rect x="2.5" y="6" width="19" height="12" rx="2.5" /><path d="M6.5 10h.01M10 10h.01M14 10h.01M17.5 10h.01M7.5 14h9" /></>,
  clipboard: <><rect x="5.5" y="4.5" width="13" height="16.5" rx="2.5" /><rect x="9" y="2.5" width="6" height="4" rx="1.5" /><path d="M9 11.5h6M9 15.5h4" /></>,
  appWindow: <><rect x="3" y="4" width="18" height="16" rx="2.5" /><path d="M3 9h18M6.5 6.5h.01M9 6.5h.01" /></>,
  chart: <path d="M4 20.5h16M7 17v-3.5M12 17V10M17 17V5.5" />,
  bell: <><path d="M6 16.5V11a6 6 0 0 1 12 0v5.5l1.5 1.5h-15z" /><path d="M10 20.5a2 2 0 0 0 4 0" /></>,
  branch: <><circle cx="6.5" cy="5.5" r="2" /><circle cx="6.5" cy="18.5" r="2" /><circle cx="17.5" cy="8" r="2" /><path d="M6.5 7.5v9M17.5 10a6 6 0 0 1-6 6h-3" /></>,
  floppy: <><path d="M5 3.5h11l4.5 4.5v11a1.5 1.5 0 0 1-1.5 1.5H5A1.5 1.5 0 0 1 3.5 19V5A1.5 1.5 0 0 1 5 3.5z" /><path d="M7.5 3.5v5h8v-5M7.5 20.5v-6.5h9v6.5" /></>,
  person: <><circle cx="12" cy="8" r="4" /><path d="M4.5 20.5a7.5 7.5 0 0 1 15 0" /></>,
  logout: <path d="M9.5 20.5h-4a2 2 0 0 1-2-2v-13a2 2 0 0 1 2-2h4M16 16.5l4.5-4.5L16 7.5M20.5 12H9.5" />,
  chevronDown: <path d="M6 9.5l6 6 6-6" />,
  chevronUp: <path d="M6 14.5l6-6 6 6" />,
  stop: <rect x="6" y="6" width="12" height="12" rx="2.5" fill="currentColor" stroke="none" />,
  activity: <path d="M3 12h4l3-7 4 14 3-7h4" />,
} satisfies Record<string, JSX.Element>;

export type IconName = keyof typeof PATHS;

export function Icon({ name, size = 14, class: cls }: { name: IconName; size?: number; class?: string }) {
  return (
    <svg
      class={cls ? `icon ${cls}` : 'icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.6"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {PATHS[name]}
    </svg>
  );
}

const TOOL_ICONS: Record<string, IconName> = {
  execute_command: 'bolt',
  read_file: 'fileText',
  write_file: 'pencil',
  patch_file: 'wrench',
  list_files: 'folder',
  search_files: 'search',
  take_screenshot: 'camera',
  analyze_screen: 'eye',
  launch_app: 'rocket',
  web_search: 'globe',
  browser_navigate: 'link',
  type_text: 'keyboard',
  press_keys: 'keyboard',
  read_clipboard: 'clipboard',
  write_clipboard: 'clipboard',
  get_active_window: 'appWindow',
  list_processes: 'chart',
  show_notification: 'bell',
  remember_fact: 'brain',
  git_status: 'branch',
  git_commit: 'floppy',
  git_diff: 'filePen',
};

export function toolIcon(name: string): IconName {
  return Object.prototype.hasOwnProperty.call(TOOL_ICONS, name) ? TOOL_ICONS[name] : 'wrench';
}

/** A lucide icon drawn like the page's own set: stroke width 1.6, hidden from screen readers. */
export function LineIcon({ icon: Glyph, size = 14, class: cls }: { icon: LucideIcon; size?: number; class?: string }) {
  return <Glyph size={size} strokeWidth={1.6} class={cls ? `icon ${cls}` : 'icon'} aria-hidden="true" />;
}
