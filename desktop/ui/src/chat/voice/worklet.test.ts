import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

// Loads the capture worklet as the audio thread would, at a given rate.
function processorAt(rate: number) {
  const posted: { pcm: ArrayBuffer; level: number }[] = [];
  let Made: (new () => { process(i: Float32Array[][]): boolean }) | null = null;
  class Base {
    port = { postMessage: (m: { pcm: ArrayBuffer; level: number }) => posted.push(m) };
  }
  const src = readFileSync(resolve(__dirname, '../../../public/voice/pcm-capture.worklet.js'), 'utf8');
  new Function('AudioWorkletProcessor', 'registerProcessor', 'sampleRate', src)(Base, (_: string, c: typeof Made) => (Made = c), rate);
  const p = new Made!();
  return { feed: (block: Float32Array) => p.process([[block]]), posted };
}

const samples = (posted: { pcm: ArrayBuffer }[]) => posted.flatMap((m) => [...new Int16Array(m.pcm)]);

describe('capture worklet', () => {
  it('48 kHz: one sample for every three, averaged, in 640-sample chunks', () => {
    const p = processorAt(48000);
    const block = new Float32Array(128 * 15).map((_, i) => [0.3, 0.6, 0.9][i % 3]);
    p.feed(block);
    expect(p.posted).toHaveLength(1);
    expect(p.posted[0].pcm.byteLength).toBe(1280);
    expect(new Set(samples(p.posted))).toEqual(new Set([Math.trunc(0.6 * 32767)]));
    expect(p.posted[0].level).toBeCloseTo(Math.trunc(0.6 * 32767) / 32768, 5);
  });
  it('44.1 kHz: the 2.75625 ratio carries across blocks, so output counts stay exact', () => {
    const whole = processorAt(44100);
    const n = 44100 + 20; // a second and a little, clear of the last edge
    whole.feed(new Float32Array(n).fill(0.1));
    const split = processorAt(44100);
    for (let i = 0; i < n; i += 128) split.feed(new Float32Array(Math.min(128, n - i)).fill(0.1));
    // A second in: 16000 samples, 25 whole chunks either way.
    expect(whole.posted).toHaveLength(25);
    expect(split.posted).toHaveLength(25);
    expect(samples(split.posted)).toEqual(samples(whole.posted));
  });
  it.each([[-1, -32768], [1, 32767], [-2, -32768], [2, 32767], [-0.5, -16384], [0.5, 16383]])('%d is stored as %d', (v, want) => {
    const p = processorAt(16000);
    p.feed(new Float32Array(640).fill(v));
    expect(new Int16Array(p.posted[0].pcm)[0]).toBe(want);
  });
});
