import { describe, expect, it } from 'vitest';
import { MIC_SILENT } from '../src/voice/messages';
import { samplesToWav } from '../src/voice/recorder';
import { base64ToBytes, bytesToBase64, encodeWav, resample, toInt16, WAV_RATE } from '../src/voice/wav';

const ascii = (bytes: Uint8Array, at: number, length: number) => String.fromCharCode(...bytes.subarray(at, at + length));

describe('WAV encoder', () => {
  it('writes a 44-byte PCM header for mono 16-bit audio and two bytes per sample', () => {
    const wav = encodeWav(new Float32Array(5), 16_000);
    const view = new DataView(wav.buffer);
    expect(wav.length).toBe(44 + 10);
    expect([ascii(wav, 0, 4), ascii(wav, 8, 4), ascii(wav, 12, 4), ascii(wav, 36, 4)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data']);
    expect({
      riffSize: view.getUint32(4, true),
      fmtSize: view.getUint32(16, true),
      format: view.getUint16(20, true),
      channels: view.getUint16(22, true),
      rate: view.getUint32(24, true),
      byteRate: view.getUint32(28, true),
      blockAlign: view.getUint16(32, true),
      bits: view.getUint16(34, true),
      dataSize: view.getUint32(40, true),
    }).toEqual({ riffSize: 36 + 10, fmtSize: 16, format: 1, channels: 1, rate: 16_000, byteRate: 32_000, blockAlign: 2, bits: 16, dataSize: 10 });
  });

  it.each([
    [0, 0],
    [1, 32767],
    [-1, -32768],
    [0.5, 16384],
    [-0.5, -16384],
    [2, 32767],
    [-3, -32768],
    [Number.NaN, 0],
  ])('converts the sample %s to %s', (sample, expected) => {
    expect(toInt16(sample)).toBe(expected);
    const wav = encodeWav(Float32Array.of(sample), 8_000);
    expect(new DataView(wav.buffer).getInt16(44, true)).toBe(expected);
  });

  it('keeps the samples in order, little-endian', () => {
    const wav = encodeWav(Float32Array.of(1, -1, 0), 16_000);
    expect([...wav.subarray(44)]).toEqual([0xff, 0x7f, 0x00, 0x80, 0x00, 0x00]);
  });
});

describe('resampling to the upload rate', () => {
  it.each([
    [48_000, 4800, 1600],
    [44_100, 44_100, 16_000],
    [16_000, 320, 320],
    [8_000, 80, 160],
  ])('from %s Hz, %s samples become %s', (rate, count, expected) => {
    expect(resample(new Float32Array(count), rate, WAV_RATE)).toHaveLength(expected);
  });

  it('averages each span when reducing the rate', () => {
    expect([...resample(Float32Array.of(0, 0.5, 1, 1, 1, 1, -1, -1, 0), 48_000, 16_000)]).toEqual([0.5, 1, Math.fround(-2 / 3)]);
  });

  it('interpolates when raising the rate', () => {
    expect([...resample(Float32Array.of(0, 1), 8_000, 16_000)]).toEqual([0, 0.5, 1, 1]);
  });
});

describe('a recording as WAV', () => {
  it('joins the captured blocks, resamples to 16 kHz and encodes', () => {
    const wav = samplesToWav([new Float32Array(2400).fill(0.25), new Float32Array(2400).fill(-0.25)], 48_000);
    const view = new DataView(wav.buffer);
    expect(view.getUint32(24, true)).toBe(16_000);
    expect(view.getUint32(40, true)).toBe(1600 * 2);
    expect(view.getInt16(44, true)).toBe(toInt16(0.25));
    expect(view.getInt16(44 + 1599 * 2, true)).toBe(toInt16(-0.25));
  });

  it.each([
    ['nothing captured', []],
    ['only exact zeros', [new Float32Array(4096)]],
  ])('refuses %s with a sentence', (_name, blocks) => {
    expect(() => samplesToWav(blocks, 48_000)).toThrow(MIC_SILENT);
  });
});

describe('base64', () => {
  it('round-trips every byte value, also beyond one slice', () => {
    const bytes = new Uint8Array(70_000).map((_, i) => (i * 7) % 256);
    const text = bytesToBase64(bytes);
    expect(text).toMatch(/^[A-Za-z0-9+/]+={0,2}$/);
    expect(text.length % 4).toBe(0);
    expect(base64ToBytes(text)).toEqual(bytes);
  });

  it('pads like the standard alphabet', () => {
    expect(bytesToBase64(Uint8Array.of(1))).toBe('AQ==');
    expect(bytesToBase64(Uint8Array.of(0xfb, 0xff))).toBe('+/8=');
  });
});
