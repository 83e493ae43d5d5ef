/**
 * The page's endless animations (the orbs, pulses, the voice wave) cost a repaint on every
 * frame, which on a machine that draws in software is most of a core. They run only while
 * someone can see them move: the page is visible, its window has the focus, and the window is
 * not the mini bar sitting idle (the mini bar's orb still moves while an answer, a recording or
 * a task is under way). Otherwise the document element carries `data-still`, the style sheet
 * holds every animation at its current frame, and removing the mark resumes each one where it
 * stopped.
 */
export interface MotionInputs {
  visible: boolean;
  focused: boolean;
  mini: boolean;
  busy: boolean;
}

export function motionAllowed({ visible, focused, mini, busy }: MotionInputs): boolean {
  return visible && focused && (!mini || busy);
}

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
  const update = () => {
    const still = !motionAllowed({ visible: doc.visibilityState === 'visible', focused, mini: mini(), busy: busy() });
    doc.documentElement.toggleAttribute('data-still', still);
  };
  const onFocus = () => {
    focused = true;
    update();
  };
  const onBlur = () => {
    focused = false;
    update();
  };
  doc.addEventListener('visibilitychange', update);
  win.addEventListener('focus', onFocus);
  win.addEventListener('blur', onBlur);
  const release = subscribe(update);
  update();
  return () => {
    doc.removeEventListener('visibilitychange', update);
    win.removeEventListener('focus', onFocus);
    win.removeEventListener('blur', onBlur);
    release();
  };
}
