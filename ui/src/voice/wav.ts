/** The rate recordings are sent at: enough for speech, and a third of the usual capture rate. */
export const WAV_RATE = 16_000;
const HEADER_BYTES = 44;

/**
 * Reduces samples to a lower rate by averaging each output sample's span of input samples,
 * which also keeps most of the noise above the new limit out. A higher target rate
 * interpolates linearly instead.
 */
export function resample(samples: Float32Array, fromRate: number, toRate: number): Float32Array {
  if (fromRate === toRate || samples.length === 0) return samples.slice();
  const ratio = fromRate / toRate;
  const length = Math.max(1, Math.round(samples.length / ratio));
  const out = new Float32Array(length);
  if (ratio > 1) {
    for (let j = 0; j < length; j++) {
      const start = Math.floor(j * ratio);
      const end = Math.min(samples.length, Math.max(start + 1, Math.floor((j + 1) * ratio)));
      let sum = 0;
      for (let i = start; i < end; i++) sum += samples[i];
      out[j] = end > start ? sum / (end - start) : 0;
    }
  } else {
    for (let j = 0; j < length; j++) {
      const at = j * ratio;
      const i = Math.floor(at);
      const next = Math.min(samples.length - 1, i + 1);
      const t = at - i;
      out[j] = samples[Math.min(i, samples.length - 1)] * (1 - t) + samples[next] * t;
    }
  }
  return out;
}

/** One sample in [-1, 1] as a signed 16-bit value; louder input is clipped. */
export function toInt16(sample: number): number {
  const s = Number.isFinite(sample) ? Math.max(-1, Math.min(1, sample)) : 0;
  return s < 0 ? Math.round(s * 0x8000) : Math.round(s * 0x7fff);
}

/** A mono 16-bit PCM WAV file of the samples. */
export function encodeWav(samples: Float32Array, sampleRate: number): Uint8Array {
  const bytes = new Uint8Array(HEADER_BYTES + samples.length * 2);
  const view = new DataView(bytes.buffer);
  const ascii = (at: number, text: string) => {
    for (let i = 0; i < text.length; i++) bytes[at + i] = text.charCodeAt(i);
  };
  const dataBytes = samples.length * 2;
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true); // size of the format block
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true); // bytes per second
  view.setUint16(32, 2, true); // bytes per frame
  view.setUint16(34, 16, true); // bits per sample
  ascii(36, 'data');
  view.setUint32(40, dataBytes, true);
  for (let i = 0; i < samples.length; i++) view.setInt16(HEADER_BYTES + i * 2, toInt16(samples[i]), true);
  return bytes;
}

/** Standard base64 with padding. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  // In slices: spreading a whole recording into one call would overflow the argument limit.
  const slice = 0x8000;
  for (let i = 0; i < bytes.length; i += slice) {
    binary += String.fromCharCode(...bytes.subarray(i, i + slice));
  }
  return btoa(binary);
}

/** Throws on text that is not base64. */
export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
