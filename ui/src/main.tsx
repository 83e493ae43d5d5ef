import './styles/fonts.css';
import './styles/theme.css';
import './styles/app.css';
import './styles/conversation.css';

import { render } from 'preact';
import { bridge, installBridge } from './bridge';
import { createChatController } from './chat/controller';
import { createEmotionDriver } from './chat/emotions';
import { startMarks } from './lib/marks';
import { holdStillWhenUnwatched } from './lib/motion';
import { chatStore, draftStore, emotionStore, settingsStore, uiStore, voiceStore } from './stores';
import { App } from './views/App';
import { createSpeechVoiceController, setVoiceControllerFactory } from './voice/controller';
import { createBackendWake } from './voice/backendWake';
import { canCaptureMicrophone, checkMicrophone, startRecording } from './voice/recorder';
import { browserRecognizer, createSpeechInput, type TranscribeResult } from './voice/speechInput';
import { createSpeechOutput } from './voice/speechOutput';

async function start() {
  installBridge();
  startMarks();
  const root = document.documentElement;
  root.dataset.shell = window.webkit?.messageHandlers?.zarn ? 'gtk' : 'web';

  // The first settings call only gates crash reporting; the root view loads the settings again
  // with retries, so whatever happens here the page renders.
  try {
    await bridge().invoke('settings:load');
  } catch {
    // Rendered with the defaults below.
  }

  const emotions = createEmotionDriver(emotionStore);
  const settings = () => settingsStore.get();
  const invoke = (channel: string, args?: unknown) => bridge().invoke(channel, args);
  const synthesise = (text: string, voiceId: string) => invoke('voice:tts:elevenlabs', { text, voiceId });

  // One speech input for the whole page; one speech output shared by the voice controllers and
  // another for the agent's spoken answers.
  const speechInput = createSpeechInput({
    recognizer: browserRecognizer,
    canRecord: canCaptureMicrophone,
    startRecording,
    checkMicrophone,
    transcribe: (audioBase64, lang) => invoke('voice:transcribe', { audioBase64, lang }) as Promise<TranscribeResult | null>,
    sttProvider: () => settingsStore.get().sttProvider,
    notice: (text) => voiceStore.setError(text),
    backendWake: createBackendWake(invoke, (event, callback) => bridge().on(event, callback)),
  });
  const voiceOutput = createSpeechOutput({ synthesise });
  setVoiceControllerFactory((onWakeCommand) =>
    createSpeechVoiceController({
      voice: voiceStore,
      emotions,
      input: speechInput,
      output: voiceOutput,
      settings,
      onWakeCommand,
    }),
  );
  const controller = createChatController({
    invoke,
    chat: chatStore,
    draft: draftStore,
    emotions,
    settings,
    speech: createSpeechOutput({ synthesise }),
  });

  render(<App controller={controller} />, document.getElementById('root')!);

  holdStillWhenUnwatched({
    doc: document,
    win: window,
    mini: () => uiStore.get().isMini,
    busy: () => {
      const voice = voiceStore.get();
      return chatStore.get().isStreaming || voice.isListening || voice.isSpeaking || uiStore.get().runningCount > 0;
    },
    subscribe: (listener) => {
      const releases = [uiStore, chatStore, voiceStore].map((store) => store.subscribe(listener));
      return () => releases.forEach((release) => release());
    },
  });
}

void start();
