import { createStore } from './store';

/** "history" has no tab of its own: the title bar's clock button opens it. */
export type Tab = 'ask' | 'running' | 'memory' | 'workflows' | 'settings' | 'history';
export type RunMode = 'local' | 'cloud' | 'hybrid';

export interface UiState {
  tab: Tab;
  mode: RunMode;
  hasInteracted: boolean;
  onboardingDone: boolean;
  runningCount: number;
  isMini: boolean;
}

export function createUiStore() {
  const store = createStore<UiState>({
    tab: 'ask',
    mode: 'local',
    hasInteracted: false,
    onboardingDone: true,
    runningCount: 0,
    isMini: false,
  });
  return {
    get: store.get,
    subscribe: store.subscribe,
    setTab: (tab: Tab) => store.merge({ tab }),
    setMode: (mode: RunMode) => store.merge({ mode }),
    setHasInteracted: (hasInteracted: boolean) => store.merge({ hasInteracted }),
    setOnboardingDone: () => store.merge({ onboardingDone: true }),
    /** Shows the welcome panel; used when the settings say it was never dismissed. */
    requireOnboarding: () => store.merge({ onboardingDone: false }),
    setRunningCount: (runningCount: number) => store.merge({ runningCount }),
    setIsMini: (isMini: boolean) => store.merge({ isMini }),
  };
}
export type UiStore = ReturnType<typeof createUiStore>;
