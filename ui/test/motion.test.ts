import { afterEach, describe, expect, it, vi } from 'vitest';
import { holdStillWhenUnwatched, motionAllowed, REST_AFTER_MS, type MotionInputs } from '../src/lib/motion';
import { createStore } from '../src/stores/store';

describe('motionAllowed', () => {
  const watched: MotionInputs = { visible: true, focused: true, mini: false, busy: false };
  it.each<[string, Partial<MotionInputs>, boolean]>([
    ['visible and focused', {}, true],
    ['hidden', { visible: false }, false],
    ['unfocused', { focused: false }, false],
    ['unfocused while busy', { focused: false, busy: true }, false],
    ['the idle mini bar', { mini: true }, false],
    ['the mini bar while busy', { mini: true, busy: true }, true],
    ['the hidden mini bar while busy', { mini: true, busy: true, visible: false }, false],
    ['untouched for a while', { resting: true }, false],
    ['untouched but busy', { resting: true, busy: true }, true],
  ])('%s', (_, change, allowed) => {
    expect(motionAllowed({ ...watched, ...change })).toBe(allowed);
  });
});

describe('holdStillWhenUnwatched', () => {
  let release: (() => void) | null = null;
  afterEach(() => {
    release?.();
    release = null;
    vi.restoreAllMocks();
    document.documentElement.removeAttribute('data-still');
  });

  function setVisibility(state: 'visible' | 'hidden') {
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue(state);
    document.dispatchEvent(new Event('visibilitychange'));
  }

  function start(focused = true) {
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('visible');
    vi.spyOn(document, 'hasFocus').mockReturnValue(focused);
    const modes = createStore({ mini: false, busy: false });
    release = holdStillWhenUnwatched({
      doc: document,
      win: window,
      mini: () => modes.get().mini,
      busy: () => modes.get().busy,
      subscribe: modes.subscribe,
    });
    return modes;
  }

  const still = () => document.documentElement.hasAttribute('data-still');

  it('starts from the focus the document has', () => {
    start(false);
    expect(still()).toBe(true);
  });

  it('holds still while the page is hidden and moves again when it shows', () => {
    start();
    expect(still()).toBe(false);
    setVisibility('hidden');
    expect(still()).toBe(true);
    setVisibility('visible');
    expect(still()).toBe(false);
  });

  it('follows the window focus', () => {
    start();
    window.dispatchEvent(new Event('blur'));
    expect(still()).toBe(true);
    window.dispatchEvent(new Event('focus'));
    expect(still()).toBe(false);
  });

  it('holds the idle mini bar still, not a busy one', () => {
    const modes = start();
    modes.merge({ mini: true });
    expect(still()).toBe(true);
    modes.merge({ busy: true });
    expect(still()).toBe(false);
    modes.merge({ mini: false, busy: false });
    expect(still()).toBe(false);
  });

  it('stops listening once released', () => {
    const modes = start();
    release!();
    release = null;
    window.dispatchEvent(new Event('blur'));
    modes.merge({ mini: true });
    expect(still()).toBe(false);
  });

  it('rests after a while untouched and wakes at once with input or a run', () => {
    vi.useFakeTimers();
    try {
      const modes = start();
      vi.advanceTimersByTime(REST_AFTER_MS - 1000);
      expect(still()).toBe(false);
      // Input pushes the rest back by the whole delay.
      window.dispatchEvent(new Event('pointermove'));
      vi.advanceTimersByTime(REST_AFTER_MS - 1000);
      expect(still()).toBe(false);
      vi.advanceTimersByTime(1000);
      expect(still()).toBe(true);
      window.dispatchEvent(new Event('keydown'));
      expect(still()).toBe(false);
      vi.advanceTimersByTime(REST_AFTER_MS);
      expect(still()).toBe(true);
      // A run wakes it and keeps it moving however long it takes; the rest counts from its end.
      modes.merge({ busy: true });
      expect(still()).toBe(false);
      vi.advanceTimersByTime(3 * REST_AFTER_MS);
      expect(still()).toBe(false);
      modes.merge({ busy: false });
      vi.advanceTimersByTime(REST_AFTER_MS - 1000);
      expect(still()).toBe(false);
      vi.advanceTimersByTime(1000);
      expect(still()).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<[string, boolean, string]>([
    // The input row gives up the focus while resting, so its caret stops blinking, and takes it
    // back with its selection on the first key, before the key is handled.
    ['the input row', true, 'keydown'],
    ['the input row, woken by the pointer', true, 'pointerdown'],
    // Other fields keep it: losing the focus closes menus or saves.
    ['another field', false, 'keydown'],
  ])('lets the caret of %s rest', (_, marked, input) => {
    vi.useFakeTimers();
    const field = document.createElement('textarea');
    if (marked) field.setAttribute('data-caret-rests', '');
    document.body.append(field);
    try {
      start();
      field.value = 'abc def';
      field.focus();
      field.setSelectionRange(4, 5);
      vi.advanceTimersByTime(REST_AFTER_MS);
      expect(still()).toBe(true);
      expect(document.activeElement === field).toBe(!marked);
      let focusedOnInput: Element | null = null;
      field.addEventListener(input, () => (focusedOnInput = document.activeElement));
      field.dispatchEvent(new Event(input, { bubbles: true }));
      expect(focusedOnInput).toBe(field);
      expect([field.selectionStart, field.selectionEnd]).toEqual([4, 5]);
    } finally {
      field.remove();
      vi.useRealTimers();
    }
  });

  it('leaves the focus where something else put it while resting', () => {
    vi.useFakeTimers();
    const field = document.createElement('textarea');
    field.setAttribute('data-caret-rests', '');
    const other = document.createElement('input');
    document.body.append(field, other);
    try {
      start();
      field.focus();
      vi.advanceTimersByTime(REST_AFTER_MS);
      expect(document.activeElement).toBe(document.body);
      other.focus();
      window.dispatchEvent(new Event('keydown'));
      expect(document.activeElement).toBe(other);
    } finally {
      field.remove();
      other.remove();
      vi.useRealTimers();
    }
  });
});
