import { useLayoutEffect, useReducer } from 'preact/hooks';

export interface ReadableStore<T> {
  get(): T;
  subscribe(listener: () => void): () => void;
}

export interface Store<T> extends ReadableStore<T> {
  /** Replaces the record by a new one that merges the given fields; the old one is untouched. */
  merge(partial: Partial<T>): void;
}

export function createStore<T extends object>(initial: T): Store<T> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    merge(partial) {
      state = { ...state, ...partial };
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** Redraws the calling view whenever the store changes and returns its current record. */
export function useStore<T>(store: ReadableStore<T>): T {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useLayoutEffect(() => {
    const seen = store.get();
    const unsubscribe = store.subscribe(() => redraw(0));
    // A change between drawing and subscribing would otherwise be missed.
    if (store.get() !== seen) redraw(0);
    return unsubscribe;
  }, [store]);
  return store.get();
}
