import { useEffect, useMemo } from 'preact/hooks';
import { Paperclip } from 'lucide-preact';
import { bridge } from '../bridge';
import type { SendOptions } from '../chat/controller';
import { attachmentNames } from '../lib/attachments';
import { consentText } from '../lib/desktop';
import { chatStore, consentStore, draftStore, uiStore, voiceStore } from '../stores';
import { useStore } from '../stores/store';
import { createVoiceController } from '../voice/controller';
import { attachmentCount } from './Attachments';
import { miniConsent } from './ConsentNotice';
import { Icon, LineIcon } from './icons';
import { PaletteOrb } from './PresenceOrb';

export function miniStatus(s: {
  isListening: boolean;
  transcript: string;
  isStreaming: boolean;
  currentThinking: string;
  runningCount: number;
  lastMessage: string | null;
  isWakeWordActive: boolean;
}): string {
  if (s.isListening) return s.transcript || 'Listening…';
  if (s.isStreaming) return s.currentThinking || 'Thinking…';
  if (s.runningCount > 0) return `Running ${s.runningCount} ${s.runningCount === 1 ? 'task' : 'tasks'}…`;
  if (s.lastMessage !== null) return Array.from(s.lastMessage).slice(0, 60).join('');
  if (s.isWakeWordActive) return "Listening for 'Hey Zarn'…";
  return 'Ready';
}

/** The whole window in compact mode: the orb, one line of status, voice and expand buttons. */
export function MiniBar({ sendMessage }: { sendMessage: (text: string, options?: SendOptions) => void }) {
  const chat = useStore(chatStore);
  const { runningCount } = useStore(uiStore);
  const voice = useStore(voiceStore);
  const controller = useMemo(() => createVoiceController(() => {}), []);
  useEffect(() => () => controller.dispose(), [controller]);

  const last = chat.messages[chat.messages.length - 1];
  // A message of attachments alone is named by its files.
  const lastText = last ? last.content || attachmentNames(last.attachments ?? []) : null;
  const status = miniStatus({ ...voice, ...chat, runningCount, lastMessage: lastText });
  // Files dropped or pasted on the bar wait in the draft; the bar has no room to show them.
  const attached = useStore(draftStore).attachments.length;
  // The bar has no room for the input row's error bubble, so a voice failure takes the status
  // line (a failed microphone must never look like nothing happened).
  const showError = voice.error !== null && !voice.isListening;
  // The desktop asking for a permission comes first: its dialog waits for the user.
  const consent = miniConsent(useStore(consentStore).notices);
  const toggleMic = () => {
    if (voiceStore.get().isListening) controller.stopListening();
    else
      controller.startListening((heard) => {
        if (heard.trim() !== '') sendMessage(heard.trim(), { spoken: true });
      });
  };

  return (
    <div class="mini-bar" data-window-drag>
      <PaletteOrb active={chat.isStreaming || voice.isListening} />
      {consent ? (
        <button
          class="mini-status mini-consent"
          data-state={consent.state}
          title={`${consentText(consent, false)}\nClick to dismiss`}
          onClick={() => consentStore.dismiss(consent.facility)}
        >
          {consentText(consent, true)}
        </button>
      ) : showError ? (
        <button class="mini-status mini-error" title={`${voice.error}\nClick to dismiss`} onClick={() => voiceStore.setError(null)}>
          {voice.error}
        </button>
      ) : (
        <div class="mini-status" title={status} data-window-drag>
          {status}
        </div>
      )}
      {attached > 0 && (
        <button
          class="mini-attach"
          title="Open the window to review the attachments"
          onClick={() => bridge().invoke('window:toggleMini').catch(() => {})}
        >
          <LineIcon icon={Paperclip} size={11} />
          {attachmentCount(attached)}
        </button>
      )}
      <button
        class={voice.isListening ? 'mini-btn listening' : 'mini-btn'}
        title={voice.isListening ? 'Stop listening' : 'Voice input'}
        onClick={toggleMic}
      >
        <Icon name={voice.isListening ? 'stop' : 'mic'} size={12} />
      </button>
      <button class="mini-btn" title="Expand" onClick={() => bridge().invoke('window:toggleMini').catch(() => {})}>
        <Icon name="maximize" size={12} />
      </button>
    </div>
  );
}
