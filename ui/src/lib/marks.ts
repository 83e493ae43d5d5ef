/**
 * Timing marks for the benchmarks. The desktop window turns them on (ZARN_PAGE_MARKS=1) and sends
 * the console to its standard output; otherwise every function here returns at once and nothing
 * listens or runs.
 *
 * Each mark is one line, "zarn-mark {json}", whose `at` is milliseconds since the epoch (the page's
 * time origin plus its high-resolution clock), so it can be set beside the times other processes
 * write (the scripted model service's request and chunk times).
 */

const FRAME_IDLE_MS = 1000;

export const marksOn = (): boolean => typeof window !== 'undefined' && (window as { zarnMarks?: boolean }).zarnMarks === true;

const epoch = (sinceOrigin: number) => Math.round((performance.timeOrigin + sinceOrigin) * 100) / 100;

export function mark(name: string, detail: Record<string, unknown> = {}, sinceOrigin = performance.now()): void {
  // eslint-disable-next-line no-console
  console.info(`zarn-mark ${JSON.stringify({ name, at: epoch(sinceOrigin), ...detail })}`);
}

/**
 * Marks the moment the frame holding the latest change has been laid out and painted: the frame's
 * animation callback runs before its layout and paint, and a task queued from there runs after
 * them.
 */
export function markPainted(name: string, detail: Record<string, unknown>): void {
  if (!marksOn()) return;
  requestAnimationFrame(() => setTimeout(() => mark(name, detail), 0));
}

/**
 * Input, timed as the page gets it (before any of the page's own handlers): clicks and the Enter
 * key. (Not the events' own timeStamp: WebKitGTK takes it from the windowing system's clock, which
 * does not match the page's.) While anything scrolls, the frames' times are gathered and written
 * as one mark once scrolling has rested for a second.
 */
export function startMarks(): void {
  if (!marksOn()) return;
  addEventListener('click', () => mark('click'), true);
  addEventListener('keydown', (e) => e.key === 'Enter' && mark('enter'), true);
  // The frames of one stretch of scrolling, and where the scrolled element stood at its start.
  let frames: number[] | null = null;
  let scrolled: Element | null = null;
  let startTop = 0;
  let lastScroll = 0;
  const frame = (t: number) => {
    if (!frames) return;
    frames.push(t);
    if (t - lastScroll < FRAME_IDLE_MS) {
      requestAnimationFrame(frame);
      return;
    }
    const intervals = frames.slice(1).map((f, i) => Math.round((f - frames![i]) * 10) / 10);
    frames = null;
    // `bottom`: how far the end of the scrolled content is below the view.
    const el = scrolled;
    const end = el ? { top: el.scrollTop, bottom: el.scrollHeight - el.scrollTop - el.clientHeight } : {};
    mark('frames', { intervals, startTop, ...end });
  };
  addEventListener(
    'scroll',
    (e) => {
      lastScroll = performance.now();
      if (frames) return;
      scrolled = e.target instanceof Element ? e.target : document.scrollingElement;
      startTop = scrolled?.scrollTop ?? 0;
      frames = [];
      requestAnimationFrame(frame);
    },
    true,
  );
}
