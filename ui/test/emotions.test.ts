import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createEmotionDriver } from '../src/chat/emotions';
import { createEmotionStore } from '../src/stores/emotion';

describe('emotion transitions', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup() {
    const store = createEmotionStore();
    return { store, driver: createEmotionDriver(store), now: () => store.get().emotion };
  }

  // Each row: what happens at 0 ms, then [time in ms, expected emotion] checkpoints.
  it.each([
    ['"happy" turns idle at 2.5 s', (d: ReturnType<typeof setup>['driver']) => d.agentEmotion('happy'), [[2499, 'happy'], [2500, 'idle']]],
    ['"surprised" turns idle at 2.5 s', (d: ReturnType<typeof setup>['driver']) => d.agentEmotion('surprised'), [[2499, 'surprised'], [2500, 'idle']]],
    ['"error" turns thinking at 2 s and stays', (d: ReturnType<typeof setup>['driver']) => d.agentEmotion('error'), [[1999, 'error'], [2000, 'thinking'], [60000, 'thinking']]],
    ['an error event turns idle at 3 s', (d: ReturnType<typeof setup>['driver']) => d.agentError(), [[2999, 'error'], [3000, 'idle']]],
    ['"working" stays', (d: ReturnType<typeof setup>['driver']) => d.agentEmotion('working'), [[60000, 'working']]],
    ['listening shows surprised for 0.5 s', (d: ReturnType<typeof setup>['driver']) => d.listeningStarted(), [[499, 'surprised'], [500, 'idle']]],
    ['the wake phrase shows surprised for 0.6 s', (d: ReturnType<typeof setup>['driver']) => d.wakePhraseHeard(), [[599, 'surprised'], [600, 'idle']]],
  ] as const)('%s', (_name, act, checkpoints) => {
    const s = setup();
    act(s.driver);
    let at = 0;
    for (const [time, expected] of checkpoints) {
      vi.advanceTimersByTime(time - at);
      at = time;
      expect(s.now()).toBe(expected);
    }
  });

  it('a failed request shows error, thinking at 2 s and idle 3 s after the error event', () => {
    const s = setup();
    s.driver.agentEmotion('error');
    s.driver.agentError();
    vi.advanceTimersByTime(2000);
    expect(s.now()).toBe('thinking');
    vi.advanceTimersByTime(1000);
    expect(s.now()).toBe('idle');
  });

  it('follow-up timers are never cancelled: a pending "happy" timer ends a new request\'s thinking', () => {
    const s = setup();
    s.driver.agentEmotion('happy');
    vi.advanceTimersByTime(1000);
    s.driver.userSent();
    expect(s.now()).toBe('thinking');
    vi.advanceTimersByTime(1500);
    expect(s.now()).toBe('idle');
  });

  it('done sets idle at once', () => {
    const s = setup();
    s.driver.agentEmotion('happy');
    s.driver.agentDone();
    expect(s.now()).toBe('idle');
  });
});
