import '@fontsource-variable/inter/wght.css';
import '@fontsource-variable/inter/wght-italic.css';
import '@fontsource-variable/jetbrains-mono/wght.css';
import './styles/theme.css';
import './styles/app.css';

import { render } from 'preact';
import { bridge, installBridge } from './bridge';
import { createChatController } from './chat/controller';
import { createEmotionDriver } from './chat/emotions';
import { chatStore, emotionStore, settingsStore, voiceStore } from './stores';
import { App } from './views/App';
import { createBasicVoiceController, setVoiceControllerFactory } from './voice/controller';
import { createBrowserSpeechOutput } from './voice/speechOutput';

async function start() {
  installBridge();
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
  const voiceOutput = createBrowserSpeechOutput();
  setVoiceControllerFactory(() => createBasicVoiceController(voiceStore, emotions, voiceOutput, settings));
  const controller = createChatController({
    invoke: (channel, args) => bridge().invoke(channel, args),
    chat: chatStore,
    emotions,
    settings,
    speech: createBrowserSpeechOutput(),
  });

  render(<App controller={controller} />, document.getElementById('root')!);
}

void start();
