import { MIC_SILENT, VOICE_UNSUPPORTED, microphoneErrorText } from './messages';
import { encodeWav, resample, WAV_RATE } from './wav';

/** A running microphone recording. */
export interface Recording {
  /** Ends the recording and releases the microphone; `finished` then settles. */
  stop(): void;
  /** The recorded audio file; fails with a sentence for the user when nothing was heard. */
  readonly finished: Promise<Uint8Array>;
}

export type StartRecording = () => Promise<Recording>;

/** Longest stretch of samples kept in memory (a forgotten recording must not grow without end). */
const MAX_SECONDS = 180;

/** Whether the page can ask for the microphone at all. */
export function canCaptureMicrophone(): boolean {
  return typeof navigator !== 'undefined' && typeof navigator.mediaDevices?.getUserMedia === 'function';
}

async function openMicrophone(): Promise<MediaStream> {
  if (!canCaptureMicrophone()) throw new Error(VOICE_UNSUPPORTED);
  try {
    return await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (error) {
    throw new Error(microphoneErrorText(error));
  }
}

/** Opens and releases the microphone: null when it works, else the sentence saying why not. */
export async function checkMicrophone(): Promise<string | null> {
  try {
    release(await openMicrophone());
    return null;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}

function release(stream: MediaStream) {
  for (const track of stream.getTracks()) track.stop();
}

/**
 * Joins captured sample blocks into one WAV file at the upload rate. Nothing captured, or only
 * exact zeros (a muted or dummy source), is an error rather than an empty transcription.
 */
export function samplesToWav(blocks: Float32Array[], sampleRate: number): Uint8Array {
  const total = blocks.reduce((n, b) => n + b.length, 0);
  const all = new Float32Array(total);
  let at = 0;
  for (const block of blocks) {
    all.set(block, at);
    at += block.length;
  }
  if (!all.some((s) => s !== 0)) throw new Error(MIC_SILENT);
  return encodeWav(resample(all, sampleRate, WAV_RATE), WAV_RATE);
}

/** Records with the webview's media recorder; null where it cannot record (WebKitGTK throws on start). */
function recordWithMediaRecorder(stream: MediaStream): Recording | null {
  if (typeof MediaRecorder === 'undefined') return null;
  const chunks: Blob[] = [];
  let recorder: MediaRecorder;
  let stopped!: () => void;
  const done = new Promise<void>((resolve) => (stopped = resolve));
  try {
    recorder = new MediaRecorder(stream);
    recorder.ondataavailable = (event) => {
      if (event.data && event.data.size > 0) chunks.push(event.data);
    };
    recorder.onstop = () => stopped();
    recorder.start();
  } catch {
    return null;
  }
  const finished = (async () => {
    await done;
    release(stream);
    // Only a label: the backend tells the container by its bytes.
    const blob = new Blob(chunks, { type: 'audio/webm' });
    if (blob.size === 0) throw new Error(MIC_SILENT);
    return new Uint8Array(await blob.arrayBuffer());
  })();
  return {
    stop() {
      if (recorder.state !== 'inactive') recorder.stop();
      else stopped();
    },
    finished,
  };
}

type AudioContextClass = typeof AudioContext;

/**
 * Records the microphone's raw samples through an audio worklet (a script processor where the
 * worklet cannot load) and encodes them as 16-bit mono WAV at 16 kHz in the page.
 */
async function recordSamples(stream: MediaStream): Promise<Recording> {
  const Context: AudioContextClass | undefined =
    window.AudioContext ?? (window as unknown as { webkitAudioContext?: AudioContextClass }).webkitAudioContext;
  if (!Context) {
    release(stream);
    throw new Error(VOICE_UNSUPPORTED);
  }
  const context = new Context();
  try {
    return await captureInto(context, stream);
  } catch (error) {
    await context.close().catch(() => {});
    throw error;
  }
}

async function captureInto(context: AudioContext, stream: MediaStream): Promise<Recording> {
  // Started by a click, so this normally runs at once; a context that stays suspended
  // delivers no samples, which ends as the "no sound" error instead of silence.
  context.resume().catch(() => {});
  const source = context.createMediaStreamSource(stream);
  const blocks: Float32Array[] = [];
  let kept = 0;
  const limit = MAX_SECONDS * context.sampleRate;
  const take = (block: Float32Array) => {
    if (kept >= limit) return;
    blocks.push(block);
    kept += block.length;
  };

  let node: AudioNode;
  let flush = async () => {};
  try {
    // The module is one of the page's own files, as the security policy requires.
    await context.audioWorklet.addModule(new URL('./capture-worklet.js', import.meta.url).href);
    const worklet = new AudioWorkletNode(context, 'zarn-capture', {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      channelCount: 1,
      channelCountMode: 'explicit',
    });
    let flushed: (() => void) | null = null;
    worklet.port.onmessage = (event: MessageEvent) => {
      if (event.data === 'flushed') flushed?.();
      else if (event.data instanceof Float32Array) take(event.data);
    };
    flush = () =>
      new Promise<void>((resolve) => {
        flushed = resolve;
        worklet.port.postMessage('flush');
        // A worklet that no longer answers only costs its last partial batch.
        setTimeout(resolve, 500);
      });
    node = worklet;
  } catch {
    const processor = context.createScriptProcessor(4096, 1, 1);
    processor.onaudioprocess = (event) => take(new Float32Array(event.inputBuffer.getChannelData(0)));
    node = processor;
  }
  source.connect(node);
  // Connected to the output so the graph pulls it; the node itself outputs silence.
  node.connect(context.destination);

  let stopped!: () => void;
  const done = new Promise<void>((resolve) => (stopped = resolve));
  const finished = (async () => {
    await done;
    await flush();
    source.disconnect();
    node.disconnect();
    release(stream);
    await context.close().catch(() => {});
    return samplesToWav(blocks, context.sampleRate);
  })();
  return { stop: () => stopped(), finished };
}

/** Opens the microphone and records, with the media recorder where it works, else raw samples. */
export const startRecording: StartRecording = async () => {
  const stream = await openMicrophone();
  const recording = recordWithMediaRecorder(stream);
  if (recording) return recording;
  try {
    return await recordSamples(stream);
  } catch (error) {
    release(stream);
    throw error instanceof Error && error.message ? error : new Error(microphoneErrorText(error));
  }
};
