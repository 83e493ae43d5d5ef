import { createStore } from './store';

export interface Account {
  name?: string;
  email?: string;
  avatarUrl?: string;
  [key: string]: unknown;
}

export interface AccountState {
  user: Account | null;
  loaded: boolean;
}

export function createAccountStore(getMe: () => Promise<unknown>) {
  const store = createStore<AccountState>({ user: null, loaded: false });
  return {
    get: store.get,
    subscribe: store.subscribe,
    async load() {
      try {
        const user = await getMe();
        store.merge({ user: user && typeof user === 'object' ? (user as Account) : null, loaded: true });
      } catch {
        store.merge({ user: null, loaded: true });
      }
    },
    clear: () => store.merge({ user: null }),
  };
}
export type AccountStore = ReturnType<typeof createAccountStore>;
