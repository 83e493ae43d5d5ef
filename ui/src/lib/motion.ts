/**
 * The page's endless animations (the orbs, pulses, the voice wave) cost a repaint on every
 * frame, which on a machine that draws in software is most of a core. They run only while
 * someone can see them move: the page is visible, its window has the focus, and the window is
 * not the mini bar sitting idle (the mini bar's orb still moves while an answer, a recording or
 * a task is under way). A window left untouched rests too: after `REST_AFTER_MS` with no input
 * from the user and nothing under way, until the user does anything or the app starts something.
 * Otherwise the document element carries `data-still`, the style sheet holds every animation at
 * its current frame, and removing the mark resumes each one where it stopped.
 *
 * A resting window also stops its text caret from blinking. The web engine repaints a focused
 * field's caret twice a second and keeps drawing frames for a while after each blink, which alone
 * keeps an untouched window busier than everything else together (a read-only field still
 * does). So the input row (marked `data-caret-rests`) gives up the focus while the window rests
 * and takes it back, with its selection, on the first input, before that input is handled: a key
 * typed into a resting window lands in the row as usual. Only the row does this: other fields
 * close menus or save when they lose the focus.
 */
export interface MotionInputs {
  visible: boolean;
  focused: boolean;
  mini: boolean;
  busy: boolean;
  /** Nobody has touched the window for a while and nothing is under way. */
  resting?: boolean;
}

export const REST_AFTER_MS = 30_000;

export function motionAllowed({ visible, focused, mini, busy, resting = false }: MotionInputs): boolean {
  return visible && focused && (busy || (!mini && !resting));
}

// What the user does to the window: any of these wakes a resting page.
const INPUT_EVENTS = ['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart'] as const;

export interface MotionSources {
  doc: Document;
  win: Window;
  mini(): boolean;
  busy(): boolean;
  /** Calls the listener whenever mini() or busy() may have changed; returns the release. */
  subscribe(listener: () => void): () => void;
}

/** Keeps `data-still` on the document element up to date; returns the release. */
export function holdStillWhenUnwatched({ doc, win, mini, busy, subscribe }: MotionSources): () => void {
  // The window's own focus and blur events carry the focus; asking the document inside a blur
  // handler may still answer with the old state.
  let focused = doc.hasFocus();
  let resting = false;
  let lastInput = Date.now();
  let wasBusy = busy();
  let timer: ReturnType<typeof setTimeout> | null = null;
  // The input row that gave up the focus to rest, and its selection, to give back on waking.
  let held: { field: HTMLTextAreaElement | HTMLInputElement; start: number | null; end: number | null } | null = null;
  const holdCaret = (hold: boolean) => {
    if (hold) {
      const field = doc.activeElement;
      if (held || !(field instanceof HTMLTextAreaElement || field instanceof HTMLInputElement)) return;
      if (!field.hasAttribute('data-caret-rests')) return;
      held = { field, start: field.selectionStart, end: field.selectionEnd };
      field.blur();
      return;
    }
    if (!held) return;
    const { field, start, end } = held;
    held = null;
    // Unless something else has taken the focus meanwhile, or the row can't have it now.
    const focusNow = doc.activeElement;
    if (!field.isConnected || field.disabled || (focusNow && focusNow !== doc.body)) return;
    field.focus({ preventScroll: true });
    if (start !== null && end !== null) field.setSelectionRange(start, end);
  };
  const update = () => {
    const still = !motionAllowed({
      visible: doc.visibilityState === 'visible',
      focused,
      mini: mini(),
      busy: busy(),
      resting,
    });
    doc.documentElement.toggleAttribute('data-still', still);
    holdCaret(resting);
  };
  // One timer at a time, set for when the last input will be old enough; input in between only
  // moves the time it checks against, so a moving pointer costs no timer work.
  const schedule = () => {
    if (timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      if (busy()) return;
      const left = lastInput + REST_AFTER_MS - Date.now();
      if (left > 0) {
        schedule();
        return;
      }
      resting = true;
      update();
    }, Math.max(0, lastInput + REST_AFTER_MS - Date.now()));
  };
  const wake = () => {
    lastInput = Date.now();
    if (resting) {
      resting = false;
      update();
    }
    schedule();
  };
  const onFocus = () => {
    focused = true;
    wake();
    update();
  };
  const onBlur = () => {
    focused = false;
    update();
  };
  // A run that starts wakes the page; the rest is counted from when it ends.
  const onModes = () => {
    const nowBusy = busy();
    if (nowBusy !== wasBusy) {
      wasBusy = nowBusy;
      wake();
    }
    update();
  };
  doc.addEventListener('visibilitychange', update);
  win.addEventListener('focus', onFocus);
  win.addEventListener('blur', onBlur);
  for (const name of INPUT_EVENTS) win.addEventListener(name, wake, { passive: true, capture: true });
  const release = subscribe(onModes);
  update();
  schedule();
  return () => {
    doc.removeEventListener('visibilitychange', update);
    win.removeEventListener('focus', onFocus);
    win.removeEventListener('blur', onBlur);
    for (const name of INPUT_EVENTS) win.removeEventListener(name, wake, { capture: true });
    if (timer !== null) clearTimeout(timer);
    holdCaret(false);
    release();
  };
}
