import { useEffect, useMemo, useRef } from 'preact/hooks';
import { Paperclip, ScreenShare } from 'lucide-preact';
import { bridge } from '../bridge';
import type { SendOptions } from '../chat/controller';
import type { AttachmentRecord } from '../lib/attachments';
import { chatStore, draftStore, settingsStore, uiStore, voiceStore } from '../stores';
import { useStore } from '../stores/store';
import type { Tab } from '../stores/ui';
import { createVoiceController } from '../voice/controller';
import { AttachmentTray, pageAttacher } from './Attachments';
import { Icon, LineIcon } from './icons';
import { PaletteOrb } from './PresenceOrb';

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

  const onKeyDown = (e: KeyboardEvent) => {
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
        rows={1}
        value={shown}
        placeholder={placeholderFor({ ...voice, hasInteracted, tab })}
        disabled={isStreaming || voice.isListening}
        readOnly={voice.isListening}
        onInput={(e) => {
          if (!voice.isListening) draftStore.setText((e.target as HTMLTextAreaElement).value);
        }}
        onKeyDown={onKeyDown}
        aria-label="Message"
      />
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
        <button class="hint-btn attach" title="Attach files" aria-label="Attach files" onClick={attachFiles}>
          <LineIcon icon={Paperclip} size={13} />
        </button>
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
