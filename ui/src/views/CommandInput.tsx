import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ScreenShare } from 'lucide-preact';
import { bridge } from '../bridge';
import type { SendOptions } from '../chat/controller';
import { newConversation } from '../chat/history';
import { errorText } from '../lib/errors';
import { insertServerPrompt } from '../chat/serverPrompts';
import {
  SLASH_COMMANDS,
  filterSlashItems,
  moveHighlight,
  serverPromptItems,
  slashQuery,
  workflowItems,
  type SlashAction,
  type SlashItem,
} from '../lib/slash';
import type { AttachmentRecord } from '../lib/attachments';
import { chatStore, draftStore, serverFeatureStore, settingsStore, uiStore, voiceStore, workflowListStore } from '../stores';
import { readWorkflowList } from '../stores/workflows';
import { useStore } from '../stores/store';
import type { Tab } from '../stores/ui';
import { createVoiceController } from '../voice/controller';
import { AttachMenu } from './AttachMenu';
import { AttachmentTray, pageAttacher } from './Attachments';
import { Icon, LineIcon } from './icons';
import { ModelPicker, type PickerFocus } from './ModelPicker';
import { PaletteOrb } from './PresenceOrb';
import { PromptForm } from './PromptForm';
import { SLASH_MENU_ID, SlashMenu, slashOptionId } from './SlashMenu';

const MIN_HEIGHT = 24;
const MAX_HEIGHT = 72;

const TAB_PLACEHOLDERS: Record<Tab, string> = {
  ask: 'Ask me anything…',
  running: 'What should I do next?',
  memory: 'Search memory…',
  workflows: 'Find or create a workflow…',
  settings: 'Search settings…',
  history: 'Ask me anything…',
};

export function placeholderFor(state: {
  isListening: boolean;
  transcript: string;
  isWakeWordActive: boolean;
  hasInteracted: boolean;
  tab: Tab;
}): string {
  if (state.isListening && state.transcript) return `${state.transcript}…`;
  if (state.isListening) return 'Listening…';
  if (state.isWakeWordActive) return "Listening for 'Hey Zarn'…";
  if (!state.hasInteracted) return 'Ask Zarn anything…';
  return TAB_PLACEHOLDERS[state.tab];
}

export interface CommandInputProps {
  sendMessage: (text: string, options?: SendOptions) => void;
  stop: () => void;
}

export function CommandInput({ sendMessage, stop }: CommandInputProps) {
  const { isStreaming } = useStore(chatStore);
  const { hasInteracted, tab, onboardingDone } = useStore(uiStore);
  const { voiceEnabled } = useStore(settingsStore);
  const voice = useStore(voiceStore);
  const { text } = useStore(draftStore);
  const area = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const { workflows } = useStore(workflowListStore);
  const [highlighted, setHighlighted] = useState(0);
  // The text the menu was closed at with Escape: it stays closed until the text changes.
  const [dismissedAt, setDismissedAt] = useState<string | null>(null);
  const [pickerRequest, setPickerRequest] = useState<{ focus: PickerFocus; at: number } | null>(null);
  const [slashNote, setSlashNote] = useState<{ text: string; error: boolean } | null>(null);
  // A tool server's prompt whose arguments are being filled in, and whether it is being fetched.
  const [promptForm, setPromptForm] = useState<Extract<SlashItem, { kind: 'server-prompt' }> | null>(null);
  const [fetching, setFetching] = useState(false);
  const features = useStore(serverFeatureStore);

  const query = voice.isListening || isStreaming ? null : slashQuery(text);
  const serverPrompts = useMemo(
    () =>
      serverPromptItems(
        serverFeatureStore.offering('prompts').flatMap((s) => {
          const prompts = features.prompts[s.name]?.value;
          return prompts ? [{ server: s.name, prompts }] : [];
        }),
      ),
    [features],
  );
  const menuItems = useMemo(
    () => (query === null ? [] : filterSlashItems([...SLASH_COMMANDS, ...workflowItems(workflows), ...serverPrompts], query)),
    [query, workflows, serverPrompts],
  );
  const menuOpen = query !== null && dismissedAt !== text && menuItems.length > 0 && promptForm === null;
  const active = Math.min(highlighted, Math.max(0, menuItems.length - 1));

  // The saved workflows are asked for each time the menu opens, so one saved in the meantime
  // (or in another window) is offered.
  const opening = query !== null;
  useEffect(() => {
    if (!opening) return;
    bridge()
      .invoke('workflow:list')
      .then((r) => {
        const list = readWorkflowList(r);
        if (list) workflowListStore.setWorkflows(list);
      })
      .catch(() => {
        // The menu keeps the workflows it knew; its own commands still work.
      });
    // So are the tool servers' prompts (a server may have come, gone or changed them).
    void serverFeatureStore.refresh().then(serverFeatureStore.loadPrompts);
  }, [opening]);

  // The text goes with the draft's attachments; a message of attachments alone is fine.
  const send = (given?: string, options?: SendOptions) => {
    const message = (given ?? draftStore.get().text).trim();
    const { attachments } = draftStore.get();
    const records = attachments.flatMap((a): AttachmentRecord[] => (a.status === 'ready' && a.record ? [a.record] : []));
    if ((message === '' && records.length === 0) || chatStore.get().isStreaming) return;
    if (attachments.some((a) => a.status === 'pending')) {
      draftStore.setNotice('Wait until the attachments have loaded, then send again.');
      return;
    }
    // Failed chips carry nothing; they go with the draft.
    draftStore.clear();
    uiStore.setHasInteracted(true);
    sendMessage(message, records.length > 0 ? { ...options, attachments: records } : options);
  };
  const sendRef = useRef(send);
  sendRef.current = send;

  const controller = useMemo(
    () =>
      createVoiceController((command) => {
        if (command.trim().length > 2) sendRef.current(command, { spoken: true });
      }),
    [],
  );
  useEffect(() => () => controller.dispose(), [controller]);

  // The row has the focus when the page opens, and again once the welcome panel is dismissed.
  useEffect(() => {
    if (onboardingDone) area.current?.focus();
  }, [onboardingDone]);

  const shown = voice.isListening ? voice.transcript : text;
  // Grow with the content between one and three lines.
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, el.scrollHeight))}px`;
  }, [shown]);

  const runSlashAction = (action: SlashAction) => {
    if (action === 'new') newConversation();
    else if (action === 'history') uiStore.setTab('history');
    else if (action === 'model' || action === 'mode') setPickerRequest({ focus: action, at: Date.now() });
    else if (action === 'export') {
      const id = chatStore.get().conversationId;
      if (!id) {
        setSlashNote({ text: 'Nothing to export yet: this conversation has no saved messages.', error: true });
        return;
      }
      bridge()
        .invoke('history:export', { id, format: 'markdown' })
        .then(
          (r) => setSlashNote({ text: `Saved to ${String((r as { path?: unknown } | null)?.path ?? '')}`, error: false }),
          (e) => setSlashNote({ text: errorText(e, 'The conversation could not be exported'), error: true }),
        );
    }
  };

  // A server's prompt is fetched with its arguments; what it answers replaces the "/…" typed.
  const fetchPrompt = (item: Extract<SlashItem, { kind: 'server-prompt' }>, args: Record<string, string>) => {
    setFetching(true);
    setSlashNote({ text: `Fetching ${item.name}…`, error: false });
    insertServerPrompt({ invoke: (c, a) => bridge().invoke(c, a), chat: chatStore, draft: draftStore, attacher: pageAttacher() }, item.server, item.prompt.name, args)
      .then(
        (note) => {
          setPromptForm(null);
          setSlashNote(note === null ? null : { text: note, error: false });
          // Turns the prompt added to the conversation are shown at once, not behind the greeting.
          if (note !== null) {
            uiStore.setHasInteracted(true);
            if (uiStore.get().tab !== 'ask') uiStore.setTab('ask');
          }
          area.current?.focus();
        },
        (e: unknown) => setSlashNote({ text: errorText(e, `The prompt ${item.name} could not be fetched.`), error: true }),
      )
      .finally(() => setFetching(false));
  };

  const choose = (item: SlashItem) => {
    setHighlighted(0);
    setSlashNote(null);
    if (item.kind === 'prompt') {
      draftStore.setText(item.prompt);
      area.current?.focus();
      return;
    }
    if (item.kind === 'server-prompt') {
      // The typed "/…" stays until the prompt arrives; the menu stays closed meanwhile.
      setDismissedAt(draftStore.get().text);
      if (item.prompt.arguments.length > 0) setPromptForm(item);
      else fetchPrompt(item, {});
      return;
    }
    draftStore.setText('');
    runSlashAction(item.action);
  };

  const closePromptForm = () => {
    setPromptForm(null);
    setSlashNote(null);
    area.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    // While a prompt's form is open, the row's text is only the "/…" that chose it: Enter goes
    // to the form instead of sending that, Escape closes the form.
    if (promptForm && !e.isComposing && (e.key === 'Enter' || e.key === 'Escape')) {
      e.preventDefault();
      if (e.key === 'Escape') closePromptForm();
      else document.querySelector<HTMLInputElement>('.prompt-form input')?.focus();
      return;
    }
    if (menuOpen && !e.isComposing) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        setHighlighted(moveHighlight(active, e.key === 'ArrowDown' ? 1 : -1, menuItems.length));
        return;
      }
      if ((e.key === 'Enter' && !e.shiftKey) || (e.key === 'Tab' && !e.shiftKey)) {
        e.preventDefault();
        choose(menuItems[active]);
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        setDismissedAt(text);
        return;
      }
    }
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      send();
    }
  };

  const toggleMic = () => {
    if (voiceStore.get().isListening) controller.stopListening();
    else
      controller.startListening((heard) => {
        if (heard.trim() !== '') send(heard, { spoken: true });
      });
  };
  const toggleWake = () => {
    if (voiceStore.get().isWakeWordActive) controller.stopWakeWord();
    else controller.startWakeWord();
  };

  // The desktop window opens the desktop's own file chooser through the backend; a browser tab
  // picks files with its own, since it may run on another computer than the backend.
  const attachFiles = () => {
    if (document.documentElement.dataset.shell === 'gtk') void pageAttacher().choose();
    else picker.current?.click();
  };

  return (
    <div class="palette-input">
      <AttachmentTray />
      {voice.error && (
        <div class="voice-error" title="Click to dismiss" onClick={() => voiceStore.setError(null)}>
          {voice.error}
        </div>
      )}
      <PaletteOrb active={isStreaming || voice.isListening} />
      <textarea
        ref={area}
        class="palette-query"
        data-caret-rests
        rows={1}
        value={shown}
        placeholder={placeholderFor({ ...voice, hasInteracted, tab })}
        disabled={isStreaming || voice.isListening}
        readOnly={voice.isListening}
        onInput={(e) => {
          if (voice.isListening) return;
          draftStore.setText((e.target as HTMLTextAreaElement).value);
          setHighlighted(0);
          setSlashNote(null);
        }}
        onKeyDown={onKeyDown}
        aria-label="Message"
        aria-autocomplete="list"
        aria-controls={menuOpen ? SLASH_MENU_ID : undefined}
        aria-activedescendant={menuOpen ? slashOptionId(active) : undefined}
      />
      {menuOpen && <SlashMenu items={menuItems} highlighted={active} choose={choose} highlight={setHighlighted} />}
      {promptForm && (
        <PromptForm
          key={promptForm.name}
          server={promptForm.server}
          prompt={promptForm.prompt}
          busy={fetching}
          submit={(args) => fetchPrompt(promptForm, args)}
          close={closePromptForm}
        />
      )}
      {slashNote && (
        <div class={slashNote.error ? 'slash-note error' : 'slash-note'} role="status">
          {slashNote.text}
        </div>
      )}
      {voice.isListening && (
        <div class="voice-wave" aria-hidden="true">
          {[0, 0.1, 0.2, 0.3, 0.15, 0.05].map((d, i) => (
            <i key={i} style={{ animationDelay: `${d}s` }} />
          ))}
        </div>
      )}
      <div class="input-hints">
        <input
          ref={picker}
          type="file"
          multiple
          hidden
          onChange={(e) => {
            const input = e.target as HTMLInputElement;
            const files = input.files ? [...input.files] : [];
            // Cleared, so choosing the same file again still reports a change.
            input.value = '';
            void pageAttacher().attachFiles(files, 'pick');
          }}
        />
        {/* Before the fixed buttons, so a long model name never moves them. */}
        <ModelPicker request={pickerRequest} />
        <AttachMenu chooseFiles={attachFiles} done={() => area.current?.focus()} />
        <button class="hint-btn attach" title="Attach screen" aria-label="Attach screen" onClick={() => void pageAttacher().attachScreen()}>
          <LineIcon icon={ScreenShare} size={13} />
        </button>
        {voiceEnabled && !isStreaming && (
          <>
            <button
              class={voice.isListening ? 'hint-btn mic listening' : 'hint-btn mic'}
              title={voice.isListening ? 'Stop listening' : 'Voice input (click to speak)'}
              onClick={toggleMic}
            >
              <Icon name={voice.isListening ? 'stop' : 'mic'} size={13} />
            </button>
            <button
              class={voice.isWakeWordActive ? 'hint-btn wake active' : 'hint-btn wake'}
              title={voice.isWakeWordActive ? "Wake word active - say 'Hey Zarn'" : "Enable 'Hey Zarn' wake word"}
              onClick={toggleWake}
            >
              HEY
            </button>
          </>
        )}
        {isStreaming ? (
          <button class="hint-btn esc" title="Stop" onClick={stop}>
            esc
          </button>
        ) : (
          <kbd class="keycap">⏎</kbd>
        )}
        <button
          class="hint-btn compact"
          title="Switch to compact bar"
          onClick={() => bridge().invoke('window:toggleMini').catch(() => {})}
        >
          <Icon name="minimize" size={13} />
        </button>
      </div>
    </div>
  );
}
