import { useEffect, useMemo } from 'preact/hooks';
import { bridge } from '../bridge';
import type { ChatController, SendOptions } from '../chat/controller';
import { refreshConversation } from '../chat/history';
import type { ApprovalDecision } from '../lib/approvals';
import { loadSettingsWithRetries } from '../lib/settingsLoader';
import { useBackendEvent } from '../lib/useBackendEvent';
import { isKnownProvider } from '../lib/settingsRules';
import { readElicitation, readSampling } from '../lib/serverRequests';
import { chatStore, consentStore, serverFeatureStore, serverRequestStore, settingsStore, uiStore } from '../stores';
import type { Tab } from '../stores/ui';
import { useStore } from '../stores/store';
import { pageAttacher, useWindowAttaching } from './Attachments';
import { CommandInput } from './CommandInput';
import { ConsentNotices } from './ConsentNotice';
import { ConversationView } from './ConversationView';
import type { VersionControls } from './MessageControls';
import { HistoryView } from './HistoryView';
import { IdlePanel } from './IdlePanel';
import { MiniBar } from './MiniBar';
import { ModeFooter } from './ModeFooter';
import { OnboardingPanel } from './OnboardingPanel';
import { TabBar } from './TabBar';
import { MemoryTab } from './MemoryTab';
import { RunningTab } from './RunningTab';
import { SettingsTab } from './SettingsTab';
import { TitleBar } from './TitleBar';
import { WorkflowsTab } from './WorkflowsTab';

function Desktop() {
  return <div class="desktop" aria-hidden="true" />;
}

/** Shown while files are dragged over the window: dropped anywhere, they join the draft. */
function DropHint({ mini }: { mini: boolean }) {
  return (
    <div class={mini ? 'drop-hint mini' : 'drop-hint'} aria-hidden="true">
      <span>Drop to attach</span>
    </div>
  );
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

function OtherTab({ tab }: { tab: Exclude<Tab, 'ask'> }) {
  if (tab === 'running') return <RunningTab />;
  if (tab === 'memory') return <MemoryTab />;
  if (tab === 'workflows') return <WorkflowsTab />;
  if (tab === 'history') return <HistoryView />;
  return <SettingsTab />;
}

/** Edit, regenerate and the version arrows; a change that needs no run is read back at once. */
function versionControls(controller: ChatController): VersionControls {
  return {
    regenerate: controller.regenerate,
    editMessage: (id, text, mode) => controller.editMessage(id, text, mode).then(() => (mode === 'save' ? refreshConversation() : undefined)),
    switchBranch: (id) => controller.switchBranch(id).then(refreshConversation),
  };
}

export function App({ controller }: { controller: ChatController }) {
  const ui = useStore(uiStore);
  const settings = useStore(settingsStore);
  const dragging = useWindowAttaching();
  // Made once: the conversation's rows are drawn again only when their own message changes.
  const controls = useMemo(() => versionControls(controller), [controller]);
  const answerApproval = useMemo(
    () => (id: string, decision: ApprovalDecision, ruleChoice?: number) => void controller.answerApproval(id, decision, ruleChoice),
    [controller],
  );

  useBackendEvent('window:modeChange', (payload) => uiStore.setIsMini(payload === 'mini'));
  useBackendEvent('agent:event', (event) => {
    controller.handleEvent(event);
    // A finished run is read back from the history: its messages get their record ids (for
    // edit, regenerate and the version arrows), their authors and their usage.
    // A helper's end is not the run's.
    const { type, payload } = (event ?? {}) as { type?: unknown; payload?: { parentAgentId?: unknown } };
    if ((type === 'done' || type === 'error') && typeof payload?.parentAgentId !== 'string') refreshConversation().catch(() => {});
  });
  useBackendEvent('agent:plan', (payload) => controller.handlePlan(payload));
  // The desktop asking the user for a permission shows in both window modes.
  useBackendEvent('desktop:consent', (payload) => consentStore.apply(payload));
  // What the tool servers offer the input row, and the questions they put to the user.
  useEffect(() => void serverFeatureStore.refresh(), []);
  useBackendEvent('mcp:update', (payload) => serverFeatureStore.update(payload));
  useBackendEvent('mcp:elicitation', (payload) => {
    const request = readElicitation(payload);
    if (request) serverRequestStore.add(request);
  });
  useBackendEvent('mcp:sampling', (payload) => {
    const request = readSampling(payload);
    if (request) serverRequestStore.add(request);
  });
  // A resource the server changed is read again where it waits in the draft.
  useBackendEvent('mcp:resource_updated', (payload) => {
    const { server, uri } = (payload ?? {}) as { server?: unknown; uri?: unknown };
    if (typeof server === 'string' && typeof uri === 'string') void pageAttacher().refreshResource(server, uri);
  });
  useBackendEvent('mcp:request_closed', (payload) => {
    const id = (payload as { id?: unknown } | null)?.id;
    if (typeof id === 'string') serverRequestStore.close(id);
  });
  // The backend names the recorded conversation a run goes into; the next message continues it.
  useBackendEvent('history:conversation', (payload) => {
    const id = (payload as { id?: unknown } | null)?.id;
    if (typeof id === 'string' && id !== '') chatStore.setConversationId(id);
  });

  useEffect(
    () =>
      loadSettingsWithRetries(
        () => bridge().invoke('settings:load'),
        (snapshot) => {
          settingsStore.load(snapshot);
          // The provider chosen in the settings tab is kept as the default provider.
          if (isKnownProvider(snapshot.defaultProvider)) chatStore.setProvider(snapshot.defaultProvider);
          // The welcome panel shows until it was dismissed once; the mark lives in the settings
          // file, so it survives restarts and is the same in every shell.
          if (snapshot.onboardingDone !== true) uiStore.requireOnboarding();
        },
      ),
    [],
  );

  // A tool call or a tool server's question waiting for an answer must be in sight: the mini bar has no room for its card,
  // so the window returns to its normal size, and the conversation shows whatever tab was open.
  const approvals = useStore(chatStore).pendingApprovals.length;
  const questions = useStore(serverRequestStore).pending.length;
  const waiting = approvals > 0 || questions > 0;
  useEffect(() => {
    if (!waiting) return;
    if (ui.isMini) bridge().invoke('window:toggleMini').catch(() => {});
    if (uiStore.get().tab !== 'ask') uiStore.setTab('ask');
    if (!uiStore.get().hasInteracted) uiStore.setHasInteracted(true);
  }, [waiting, ui.isMini]);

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

  // A message typed while the welcome panel shows completes the welcome, as "Get started"
  // does; otherwise its answer would arrive behind the panel, out of sight.
  const sendFromRow = (text: string, options?: SendOptions) => {
    if (!uiStore.get().onboardingDone) finishOnboarding();
    controller.sendMessage(text, options);
  };

  // A stopped answer is recorded as far as it came; read back, it can be regenerated.
  const stopRun = () => void controller.stop().then(() => refreshConversation().catch(() => {}));

  const sendFromPanel = (text: string) => {
    uiStore.setHasInteracted(true);
    controller.sendMessage(text);
  };

  if (ui.isMini) {
    return (
      <>
        <Desktop />
        <MiniBar sendMessage={controller.sendMessage} />
        {dragging && <DropHint mini />}
      </>
    );
  }

  let content;
  if (!ui.onboardingDone) content = <OnboardingPanel onDone={finishOnboarding} />;
  else if (ui.tab === 'ask')
    content = ui.hasInteracted ? (
      <ConversationView answerApproval={answerApproval} controls={controls} />
    ) : (
      <IdlePanel onSuggestion={sendFromPanel} />
    );
  else content = <OtherTab tab={ui.tab} />;

  return (
    <>
      <Desktop />
      <div class="app-root">
        <TitleBar />
        <div class="palette-wrap">
          <div class="palette">
            <CommandInput sendMessage={sendFromRow} stop={stopRun} />
            {ui.onboardingDone && <TabBar />}
            <ConsentNotices />
            <main class="palette-content">{content}</main>
            <ModeFooter />
          </div>
        </div>
      </div>
      {dragging && <DropHint mini={false} />}
    </>
  );
}
