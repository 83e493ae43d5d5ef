import { useEffect } from 'preact/hooks';
import { bridge } from '../bridge';
import type { ChatController } from '../chat/controller';
import { loadSettingsWithRetries } from '../lib/settingsLoader';
import { useBackendEvent } from '../lib/useBackendEvent';
import { settingsStore, uiStore } from '../stores';
import { useStore } from '../stores/store';
import { CommandInput } from './CommandInput';
import { ConversationView } from './ConversationView';
import { IdlePanel } from './IdlePanel';
import { MiniBar } from './MiniBar';
import { ModeFooter } from './ModeFooter';
import { OnboardingPanel } from './OnboardingPanel';
import { TabBar } from './TabBar';
import { TabPlaceholder } from './TabPlaceholder';
import { TitleBar } from './TitleBar';

function Desktop() {
  return <div class="desktop" aria-hidden="true" />;
}

function finishOnboarding() {
  uiStore.setOnboardingDone();
  settingsStore.update({ onboardingDone: true });
  // Only this member is written: saving the whole record would also persist values that came
  // from environment overrides.
  bridge()
    .invoke('settings:save', { onboardingDone: true })
    .catch(() => {});
}

export function App({ controller }: { controller: ChatController }) {
  const ui = useStore(uiStore);
  const settings = useStore(settingsStore);

  useBackendEvent('window:modeChange', (payload) => uiStore.setIsMini(payload === 'mini'));
  useBackendEvent('agent:event', (event) => controller.handleEvent(event));

  useEffect(
    () =>
      loadSettingsWithRetries(
        () => bridge().invoke('settings:load'),
        (snapshot) => {
          settingsStore.load(snapshot);
          // The welcome panel shows until it was dismissed once; the mark lives in the settings
          // file, so it survives restarts and is the same in every shell.
          if (snapshot.onboardingDone !== true) uiStore.requireOnboarding();
        },
      ),
    [],
  );

  useEffect(() => {
    document.documentElement.toggleAttribute('data-mini', ui.isMini);
  }, [ui.isMini]);

  useEffect(() => {
    // Marks, after the drawing that used them, that the settings arrived (tests wait for it).
    if (settings.loaded) document.documentElement.dataset.settingsLoaded = 'true';
  }, [settings.loaded]);

  useEffect(() => {
    if (!settings.loaded) return;
    if (settings.theme === 'dark') document.documentElement.setAttribute('data-theme', 'dark');
    else document.documentElement.removeAttribute('data-theme');
  }, [settings.loaded, settings.theme]);

  const sendFromPanel = (text: string) => {
    uiStore.setHasInteracted(true);
    controller.sendMessage(text);
  };

  if (ui.isMini) {
    return (
      <>
        <Desktop />
        <MiniBar sendMessage={controller.sendMessage} />
      </>
    );
  }

  let content;
  if (!ui.onboardingDone) content = <OnboardingPanel onDone={finishOnboarding} />;
  else if (ui.tab === 'ask') content = ui.hasInteracted ? <ConversationView /> : <IdlePanel onSuggestion={sendFromPanel} />;
  else content = <TabPlaceholder tab={ui.tab} />;

  return (
    <>
      <Desktop />
      <div class="app-root">
        <TitleBar />
        <div class="palette-wrap">
          <div class="palette">
            <CommandInput sendMessage={controller.sendMessage} stop={controller.stop} />
            {ui.onboardingDone && <TabBar />}
            <main class="palette-content">{content}</main>
            <ModeFooter />
          </div>
        </div>
      </div>
    </>
  );
}
