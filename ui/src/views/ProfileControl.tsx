import { useEffect, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { avatarSource } from '../lib/addresses';
import { useBackendEvent } from '../lib/useBackendEvent';
import { accountStore, settingsStore, uiStore } from '../stores';
import type { Account } from '../stores/account';
import { useStore } from '../stores/store';
import { Icon } from './icons';

export function avatarInitial(user: Account): string {
  const source = user.name || user.email || '?';
  return Array.from(source)[0].toUpperCase();
}

function Avatar({ user, endpoint }: { user: Account; endpoint: string }) {
  // Remote pictures may be refused by the page's security policy; the initial stands in then.
  const [failed, setFailed] = useState(false);
  const src = avatarSource(user.avatarUrl, endpoint, location.origin);
  if (src && !failed) {
    return <img class="profile-avatar-img" src={src} alt="" referrerpolicy="no-referrer" onError={() => setFailed(true)} />;
  }
  return <span class="profile-initial">{avatarInitial(user)}</span>;
}

export function ProfileControl() {
  const { zarnCoreApiKeyConfigured, endpoint } = useStore(settingsStore);
  const { user, loaded } = useStore(accountStore);
  const [open, setOpen] = useState(false);

  useEffect(() => {
    if (zarnCoreApiKeyConfigured) void accountStore.load();
  }, [zarnCoreApiKeyConfigured]);
  useBackendEvent('zarn-core:connected', () => void accountStore.load());

  if (!user) {
    if (zarnCoreApiKeyConfigured && !loaded) return null;
    return (
      <button
        class="profile-signin-btn"
        title="Login with Tolva"
        onClick={() => bridge().invoke('auth:login:start').catch(() => {})}
      >
        <Icon name="person" size={11} />
        Sign in
      </button>
    );
  }

  const signOut = () => {
    setOpen(false);
    bridge().invoke('auth:logout').catch(() => {});
    accountStore.clear();
    settingsStore.update({ zarnCoreApiKeyConfigured: false });
  };

  return (
    <div class="profile">
      <button class="profile-avatar" title={user.name || user.email || ''} onClick={() => setOpen(!open)}>
        <Avatar user={user} endpoint={endpoint} />
      </button>
      {open && (
        <>
          <div class="profile-backdrop" onClick={() => setOpen(false)} />
          <div class="profile-menu" role="menu">
            <div class="profile-menu-head">
              <div class="profile-menu-name">{user.name ? <bdi>{user.name}</bdi> : 'Account'}</div>
              {user.email && (
                <div class="profile-menu-email">
                  <bdi>{user.email}</bdi>
                </div>
              )}
            </div>
            <button
              class="profile-menu-item"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                uiStore.setTab('settings');
              }}
            >
              <Icon name="settings" size={12} /> Settings
            </button>
            <div class="profile-menu-divider" />
            <button class="profile-menu-item danger" role="menuitem" onClick={signOut}>
              <Icon name="logout" size={12} /> Sign out
            </button>
          </div>
        </>
      )}
    </div>
  );
}
