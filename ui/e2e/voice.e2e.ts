// Voice end to end in Chromium: a fake microphone plays speech made with espeak-ng, the page
// records it, the real backend sends it to the scripted transcription fake, and the text goes
// to the agent; spoken answers come from the ElevenLabs fake or, when that fails, from the
// browser's synthesiser. The mini bar runs through a desktop-shell stub that forwards every
// command and event to the same real backend.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import {
  type Backend,
  type FakeServer,
  forwardingShell,
  freshHome,
  landing,
  openPage,
  type PageOptions,
  type RecordedRequest,
  shootBothThemes,
  startBackend,
  startFakeServer,
  stopStarted,
  waitFor,
  writeSettings,
} from './harness';

// ---- the spoken phrase -------------------------------------------------------------------

interface Wav {
  rate: number;
  channels: number;
  bits: number;
  format: number;
  samples: Int16Array;
}

function readWav(bytes: Buffer): Wav {
  expect(bytes.toString('ascii', 0, 4)).toBe('RIFF');
  expect(bytes.toString('ascii', 8, 12)).toBe('WAVE');
  let at = 12;
  let fmt: Omit<Wav, 'samples'> | null = null;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === 'fmt ') {
      fmt = {
        format: bytes.readUInt16LE(body),
        channels: bytes.readUInt16LE(body + 2),
        rate: bytes.readUInt32LE(body + 4),
        bits: bytes.readUInt16LE(body + 14),
      };
    } else if (id === 'data' && fmt) {
      const data = bytes.subarray(body, Math.min(bytes.length, body + size));
      const samples = new Int16Array(data.length >> 1);
      for (let i = 0; i < samples.length; i++) samples[i] = data.readInt16LE(i * 2);
      return { ...fmt, samples };
    }
    at = body + size + (size & 1);
  }
  throw new Error('no data chunk in the WAV file');
}

function writeWav(wav: Wav): Buffer {
  const data = Buffer.alloc(wav.samples.length * 2);
  wav.samples.forEach((s, i) => data.writeInt16LE(s, i * 2));
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'ascii');
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8, 'ascii');
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(wav.rate, 24);
  head.writeUInt32LE(wav.rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36, 'ascii');
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

/** Loudness of 16-bit samples as fractions of full scale. */
function loudness(samples: Int16Array): { peak: number; rms: number } {
  let peak = 0;
  let sum = 0;
  for (const s of samples) {
    peak = Math.max(peak, Math.abs(s));
    sum += s * s;
  }
  return { peak: peak / 32768, rms: Math.sqrt(sum / Math.max(1, samples.length)) / 32768 };
}

let scratch: string;
let speechFile: string;
let speech: Wav;

beforeAll(() => {
  scratch = mkdtempSync(join(tmpdir(), 'zarn-e2e-voice-'));
  const raw = join(scratch, 'raw.wav');
  try {
    execFileSync('espeak-ng', ['-w', raw, 'What is the weather like today'], { stdio: 'pipe' });
  } catch (error) {
    throw new Error(`espeak-ng makes the microphone's speech (apt-get install espeak-ng): ${String(error)}`);
  }
  const spoken = readWav(readFileSync(raw));
  // A second and a half of silence after the phrase: the fake microphone plays the file in a
  // loop, and the tests stop recording in that pause, after one whole phrase.
  speech = { ...spoken, samples: Int16Array.from([...spoken.samples, ...new Int16Array(Math.round(spoken.rate * 1.5))]) };
  speechFile = join(scratch, 'speech.wav');
  writeFileSync(speechFile, writeWav(speech));
});
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

// ---- the browser ---------------------------------------------------------------------------

const fakeMicrophone = () => ['--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${speechFile}`];

/**
 * Listens in on the microphone the page opens (through a clone of its stream) and counts loud
 * moments and the quiet ones after them, so a test can stop recording once a whole phrase was
 * heard instead of guessing a duration.
 */
const microphoneTap = `(() => {
  const open = MediaDevices.prototype.getUserMedia;
  MediaDevices.prototype.getUserMedia = async function (constraints) {
    const stream = await open.call(this, constraints);
    const heard = { loud: 0, quietAfterLoud: 0 };
    window.__heard = heard;
    const context = new AudioContext();
    const analyser = context.createAnalyser();
    context.createMediaStreamSource(stream.clone()).connect(analyser);
    const data = new Float32Array(analyser.fftSize);
    setInterval(() => {
      analyser.getFloatTimeDomainData(data);
      let peak = 0;
      for (const x of data) peak = Math.max(peak, Math.abs(x));
      if (peak > 0.05) { heard.loud++; heard.quietAfterLoud = 0; }
      else if (heard.loud > 0) heard.quietAfterLoud++;
    }, 50);
    return stream;
  };
})();`;

/** WebKitGTK's media recorder exists but refuses to start, whatever the format. */
const mediaRecorderRefuses = `MediaRecorder.prototype.start = function () {
  throw new DOMException('MediaRecorder cannot record here', 'NotSupportedError');
};`;
/** A webview whose audio worklets cannot load. */
const noAudioWorklet = `AudioWorklet.prototype.addModule = function () {
  return Promise.reject(new DOMException('worklet refused', 'AbortError'));
};`;

/** Records what is played as decoded audio and what the synthesiser is asked to say. */
const speechWatch = `(() => {
  const heard = { played: [], spoken: [] };
  window.__speech = heard;
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (...args) {
    const entry = { duration: this.buffer ? this.buffer.duration : 0, ended: false };
    heard.played.push(entry);
    this.addEventListener('ended', () => { entry.ended = true; });
    return start.apply(this, args);
  };
  const speak = speechSynthesis.speak.bind(speechSynthesis);
  speechSynthesis.speak = (utterance) => { heard.spoken.push(utterance.text); speak(utterance); };
})();`;

declare global {
  interface Window {
    __heard?: { loud: number; quietAfterLoud: number };
    __speech?: { played: { duration: number; ended: boolean }[]; spoken: string[] };
    __shellCalls?: string[];
  }
}

/** Waits until the fake microphone has delivered a whole phrase and half a second of quiet. */
async function phraseHeard(page: Page): Promise<void> {
  await page.waitForFunction(() => (window.__heard?.loud ?? 0) >= 5 && (window.__heard?.quietAfterLoud ?? 0) >= 10, null, {
    timeout: 30_000,
  });
}

// ---- the services --------------------------------------------------------------------------

// What the running test started, for the helpers below.
let fake: FakeServer | null = null;
let backend: Backend | null = null;
afterEach(async () => {
  await stopStarted();
  fake = backend = null;
});

async function start(settings: Record<string, unknown>, page: PageOptions): Promise<Page> {
  fake = await startFakeServer();
  const home = freshHome();
  writeSettings(home, { onboardingDone: true, theme: 'light', voiceEnabled: true, ...settings });
  backend = await startBackend({
    home,
    env: {
      ZARN_ENDPOINT: fake.url,
      ZARN_CORE_API_KEY: 'e2e-core-key',
      OPENAI_BASE_URL: fake.url,
      OPENAI_API_KEY: 'sk-e2e-openai',
      ELEVENLABS_BASE_URL: fake.url,
      ELEVENLABS_API_KEY: 'xi-e2e-key',
      // No sound server for the backend: its wake phrase listener must say so.
      PULSE_SERVER: 'unix:/nonexistent/pulse/native',
    },
  });
  const browser = await openPage(backend.url, page);
  await landing(browser.page);
  return browser.page;
}

const header = (request: RecordedRequest, name: string) =>
  Object.entries(request.headers as Record<string, string>).find(([key]) => key.toLowerCase() === name)?.[1];

/** The one transcription request, with its three parts by name. */
async function transcription(): Promise<{ request: RecordedRequest; file: Buffer; fields: Record<string, string> }> {
  const [request] = await waitFor('the transcription request', async () => {
    const sent = await fake!.requests('/v1/audio/transcriptions');
    return sent.length > 0 ? sent : null;
  });
  const parts = request.parts ?? [];
  expect(parts.map((p) => p.name).sort()).toEqual(['file', 'language', 'model']);
  const byName = Object.fromEntries(parts.map((p) => [p.name, p]));
  return {
    request,
    file: Buffer.from(byName.file.contentBase64, 'base64'),
    fields: { filename: byName.file.filename, contentType: byName.file.contentType, model: byName.model.content, language: byName.language.content },
  };
}

/** Decodes recorded audio with the browser (which reads WebM/Opus) and measures it. */
async function decodeInPage(page: Page, audio: Buffer): Promise<{ duration: number; peak: number }> {
  return page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const decoded = await new OfflineAudioContext(1, 1, 48_000).decodeAudioData(bytes.buffer);
    let peak = 0;
    for (const x of decoded.getChannelData(0)) peak = Math.max(peak, Math.abs(x));
    return { duration: decoded.duration, peak };
  }, audio.toString('base64'));
}

const micButton = 'button[title="Voice input (click to speak)"]';
const stopButton = 'button[title="Stop listening"]';

// ---- the input row ---------------------------------------------------------------------------

describe('the microphone button', () => {
  it('records when the recogniser cannot listen, sends real audio for transcription, and sends the text', async () => {
    const page = await start({}, { args: fakeMicrophone(), permissions: ['microphone'], initScripts: [microphoneTap] });
    await fake!.script('/v1/audio/transcriptions', [{ json: { text: 'What is the weather like today' } }]);

    await page.click(micButton);
    // Chromium's recogniser gets no sound from the fake device; the page records instead and
    // says so once.
    await page.waitForSelector('.voice-error');
    expect(await page.textContent('.voice-error')).toBe(
      "The browser's speech recognition is unavailable here, so speech is now sent for transcription instead.",
    );
    await page.click('.voice-error');
    expect(await page.isVisible('.palette-query[placeholder="Listening…"]')).toBe(true);
    expect(await page.$$('.voice-wave i')).toHaveLength(6);
    expect(await page.isDisabled('.palette-query')).toBe(true);
    await shootBothThemes(page, 'voice-listening');

    await phraseHeard(page);
    await page.click(stopButton);
    await page.waitForSelector('.voice-wave', { state: 'detached' });

    const { request, file, fields } = await transcription();
    expect(header(request, 'authorization')).toBe('Bearer sk-e2e-openai');
    expect(fields).toEqual({ filename: 'audio.webm', contentType: 'audio/webm', model: 'whisper-1', language: 'en' });
    expect(file.subarray(0, 4).toString('hex')).toBe('1a45dfa3');
    const audio = await decodeInPage(page, file);
    expect(audio.duration).toBeGreaterThan(1);
    expect(audio.peak).toBeGreaterThan(0.1);

    // The transcript is the user's message, and the agent answers it.
    await page.waitForSelector('.msg-row.user');
    expect(await page.textContent('.msg-row.user .msg-text')).toBe('What is the weather like today');
    await page.waitForFunction(
      () => document.querySelector('.msg-row.assistant .markdown')?.textContent === 'Hello from Zarn Core.',
    );
    const [asked] = await fake!.requests('/api/chat/stream');
    expect(asked.body).toContain('What is the weather like today');
    // A spoken request is answered in the voice mode, whose answers are spoken back.
    expect(asked.body).toContain('You are Zarn in voice mode');
    expect(await page.$('.voice-error')).toBeNull();

    // The recogniser is given up for the page's life: the wake phrase falls to the backend's
    // own listener, which says why it cannot open the microphone here (this backend has no
    // sound server), and there is no second notice.
    await page.click(`button[title="Enable 'Hey Zarn' wake word"]`);
    await page.waitForSelector('.voice-error');
    expect(await page.textContent('.voice-error')).toMatch(/^No sound server is running, so the microphone cannot be opened/);
    expect(await page.$('.hint-btn.wake.active')).toBeNull();
  });

  it.each([
    ['an audio worklet', []],
    ['a script processor', [noAudioWorklet]],
  ])('records 16 kHz WAV through %s where the media recorder cannot record', async (_name, scripts) => {
    const page = await start(
      { sttProvider: 'openai' },
      { args: fakeMicrophone(), permissions: ['microphone'], initScripts: [microphoneTap, mediaRecorderRefuses, ...scripts] },
    );
    await fake!.script('/v1/audio/transcriptions', [{ json: { text: 'What is the weather like today' } }]);
    await page.click(micButton);
    await phraseHeard(page);
    await page.click(stopButton);

    const { file, fields } = await transcription();
    expect(fields).toMatchObject({ filename: 'audio.wav', contentType: 'audio/wav', language: 'en' });
    const wav = readWav(file);
    expect({ format: wav.format, channels: wav.channels, rate: wav.rate, bits: wav.bits }).toEqual({
      format: 1,
      channels: 1,
      rate: 16_000,
      bits: 16,
    });
    expect(file.readUInt32LE(40)).toBe(file.length - 44);
    // At least one whole phrase, and real sound: as loud as the phrase itself, give or take.
    const phraseSeconds = speech.samples.length / speech.rate - 1.5;
    expect(wav.samples.length / wav.rate).toBeGreaterThan(phraseSeconds);
    const recorded = loudness(wav.samples);
    const original = loudness(speech.samples);
    expect(recorded.peak).toBeGreaterThan(original.peak * 0.5);
    expect(recorded.rms).toBeGreaterThan(0.01);

    await page.waitForFunction(
      () => document.querySelector('.msg-row.assistant .markdown')?.textContent === 'Hello from Zarn Core.',
    );
    expect(await page.textContent('.msg-row.user .msg-text')).toBe('What is the weather like today');
    // Recording was chosen, so nothing is announced.
    expect(await page.$('.voice-error')).toBeNull();
  });

  it('shows the transcription service\'s error in the voice error bubble', async () => {
    const page = await start({ sttProvider: 'openai' }, { args: fakeMicrophone(), permissions: ['microphone'], initScripts: [microphoneTap] });
    await fake!.script('/v1/audio/transcriptions', [
      { status: 401, json: { error: { message: 'Incorrect API key provided: sk-e2e-openai.' } } },
    ]);
    await page.click(micButton);
    await phraseHeard(page);
    await page.click(stopButton);
    await page.waitForSelector('.voice-error');
    expect(await page.textContent('.voice-error')).toBe('Incorrect API key provided: sk-e2e-openai.');
    expect(await page.getAttribute('.voice-error', 'title')).toBe('Click to dismiss');
    expect(await page.$('.msg-row.user')).toBeNull();
    await shootBothThemes(page, 'voice-error-bubble');
    await page.click('.voice-error');
    await page.waitForSelector('.voice-error', { state: 'detached' });
  });

  const noMicrophone = 'No microphone was found. Connect one, check that a sound server (PulseAudio or PipeWire) is running, and try again.';
  const denied = 'Microphone access was denied. Allow the microphone and try again.';
  it.each([
    ['no permission', 'browser', { args: ['--use-fake-device-for-media-stream'] }, denied],
    ['no permission', 'openai', { args: ['--use-fake-device-for-media-stream'] }, denied],
    ['no microphone', 'browser', { permissions: ['microphone'] }, noMicrophone],
    ['no microphone', 'openai', { permissions: ['microphone'] }, noMicrophone],
  ])('with %s (speech to text "%s") the buttons say so', async (_name, sttProvider, options, message) => {
    const page = await start({ sttProvider }, options);
    await page.click(micButton);
    await page.waitForFunction((text) => document.querySelector('.voice-error')?.textContent === text, message);
    expect(await page.$('.voice-wave')).toBeNull();
    await page.click('.voice-error');
    await page.click(`button[title="Enable 'Hey Zarn' wake word"]`);
    // The wake word needs the recogniser, which fails the same way; the microphone names the cause.
    await page.waitForFunction(
      ([text, wake]) => [text, wake].includes(document.querySelector('.voice-error')?.textContent ?? ''),
      [message, "Wake word isn't available in this build - browser speech recognition isn't supported here. Use the mic button instead."],
    );
    expect(await page.textContent('.voice-error')).toBe(message);
    expect(await page.$('.hint-btn.wake.active')).toBeNull();
  });
});

// ---- spoken answers ------------------------------------------------------------------------

describe('spoken answers', () => {
  it('plays ElevenLabs audio and falls back to the browser\'s voice when ElevenLabs fails', async () => {
    // The desktop window lets the page play audio without a click; so does this browser.
    const page = await start(
      { ttsProvider: 'elevenlabs', elevenlabsVoiceId: 'voice-e2e' },
      { args: ['--autoplay-policy=no-user-gesture-required'], initScripts: [speechWatch] },
    );
    await fake!.script('/v1/text-to-speech/voice-e2e', [
      { bodyBase64: writeWav(speech).toString('base64'), contentType: 'audio/wav' },
      { status: 401, json: { detail: { status: 'invalid_api_key' } } },
    ]);
    // A run in voice mode ends its turn with "voice_speak"; the page hears every run's events.
    const run = () =>
      backend!.invoke('agent_start', { message: 'Say hello', provider: 'zarn-auto', model: 'auto', mode: 'voice', existingMessages: [] });

    expect((await run()).body.ok).toBe(true);
    await page.waitForFunction(() => window.__speech!.played.some((p) => p.ended), null, { timeout: 30_000 });
    const played = await page.evaluate(() => window.__speech!);
    expect(played.played).toHaveLength(1);
    expect(played.played[0].duration).toBeCloseTo(speech.samples.length / speech.rate, 1);
    expect(played.spoken).toEqual([]);
    const [asked] = await fake!.requests('/v1/text-to-speech/voice-e2e');
    expect(JSON.parse(asked.body)).toEqual({ text: 'Hello from Zarn Core.', model_id: 'eleven_monolingual_v1' });
    expect(header(asked, 'xi-api-key')).toBe('xi-e2e-key');

    expect((await run()).body.ok).toBe(true);
    await page.waitForFunction(() => window.__speech!.spoken.length > 0, null, { timeout: 30_000 });
    expect(await page.evaluate(() => window.__speech!)).toMatchObject({ spoken: ['Hello from Zarn Core.'], played: [{ ended: true }] });
    expect(await fake!.requests('/v1/text-to-speech/voice-e2e')).toHaveLength(2);
  });
});

// ---- the mini bar ------------------------------------------------------------------------


async function toMini(page: Page, mini: boolean) {
  await page.setViewportSize(mini ? { width: 300, height: 60 } : { width: 800, height: 640 });
  await page.evaluate((m) => window.__zarnDeskEvent!('window:modeChange', m ? 'mini' : 'full'), mini);
  await page.waitForSelector(mini ? '.mini-bar' : '.palette-input');
}

describe('the mini bar', () => {
  it('listens with its microphone, shows the status texts, sends the text and expands', async () => {
    fake = await startFakeServer();
    const home = freshHome();
    writeSettings(home, { onboardingDone: true, theme: 'light', voiceEnabled: true, sttProvider: 'openai' });
    backend = await startBackend({
      home,
      env: { ZARN_ENDPOINT: fake.url, ZARN_CORE_API_KEY: 'e2e-core-key', OPENAI_BASE_URL: fake.url, OPENAI_API_KEY: 'sk-e2e-openai' },
    });
    const browser = await openPage(backend.url, {
      args: fakeMicrophone(),
      permissions: ['microphone'],
      initScripts: [forwardingShell(backend.token), microphoneTap],
    });
    const page = browser.page;
    expect(await landing(page)).toBe('greeting');
    expect(await page.evaluate(() => document.documentElement.dataset.shell)).toBe('gtk');
    await fake.script('/v1/audio/transcriptions', [
      { json: { text: 'Open my calendar' } },
      { status: 401, json: { error: { message: 'Incorrect API key provided: sk-e2e-openai.' } } },
    ]);

    await toMini(page, true);
    const status = () => page.textContent('.mini-status');
    expect(await status()).toBe('Ready');
    await page.click('.mini-bar button[title="Voice input"]');
    await page.waitForSelector('.mini-bar button[title="Stop listening"]');
    expect(await status()).toBe('Listening…');
    await shootBothThemes(page, 'mini-bar-listening');
    await phraseHeard(page);
    await page.click('.mini-bar button[title="Stop listening"]');

    // Sent, answered, and the answer's beginning becomes the status.
    await page.waitForFunction(() => document.querySelector('.mini-status')?.textContent === 'Hello from Zarn Core.', null, {
      timeout: 30_000,
    });
    const [asked] = await fake.requests('/api/chat/stream');
    expect(asked.body).toContain('Open my calendar');
    expect(await page.getAttribute('.mini-status', 'title')).toBe('Hello from Zarn Core.');

    // A failed transcription shows in the bar, which has no room for the input row's bubble.
    await page.click('.mini-bar button[title="Voice input"]');
    await phraseHeard(page);
    await page.click('.mini-bar button[title="Stop listening"]');
    await page.waitForSelector('.mini-error');
    expect(await page.textContent('.mini-error')).toBe('Incorrect API key provided: sk-e2e-openai.');
    await shootBothThemes(page, 'mini-bar-voice-error');
    await page.click('.mini-error');
    expect(await status()).toBe('Hello from Zarn Core.');

    await page.click('.mini-bar button[title="Expand"]');
    await waitFor('window_toggle_mini through the shell', () =>
      page.evaluate(() => window.__shellCalls!.includes('window_toggle_mini')),
    );
    // Messages sent from the mini bar do not count as an interaction: the greeting stays.
    await toMini(page, false);
    await page.waitForSelector('.idle-panel');
  });
});
