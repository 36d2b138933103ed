// The microphone (through the capture worklet) and the speakers (PCM chunks
// scheduled back to back), each with an audio context of its own.
import type { Capture, Player } from './conversation';
import { microphoneDenied } from '../../lib/platformWords';

export const NO_MICROPHONE = 'No microphone could be opened. Connect one (or free it from another app) and try again.';

// microphoneError: what a failed microphone request tells the person. With
// no microphone at all, browsers report a missing device or, in the desktop
// web view, constraints that nothing satisfies ("Invalid constraint"); both
// mean the same to the person. Other failures pass through.
export function microphoneError(err: unknown): unknown {
  const name = (err as { name?: string } | null)?.name;
  if (name === 'NotAllowedError' || name === 'SecurityError') return new Error(microphoneDenied());
  if (name === 'NotFoundError' || name === 'OverconstrainedError' || name === 'NotReadableError') return new Error(NO_MICROPHONE);
  return err;
}
const WORKLET = '/voice/pcm-capture.worklet.js';

export function toBase64(bytes: Uint8Array): string {
  let out = '';
  for (let i = 0; i < bytes.length; i += 32768) out += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(out);
}

// pcmSamples: signed 16-bit little-endian to -1..1; an odd last byte is dropped.
export function pcmSamples(base64: string): Float32Array<ArrayBuffer> {
  const bin = atob(base64);
  const n = bin.length >> 1;
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    let v = bin.charCodeAt(2 * i) | (bin.charCodeAt(2 * i + 1) << 8);
    if (v >= 0x8000) v -= 0x10000;
    out[i] = v / 32768;
  }
  return out;
}

export function rateOf(mime: string): number {
  const m = /rate=(\d+)/.exec(mime);
  return m ? Number(m[1]) : 24000;
}

export class MicrophoneCapture implements Capture {
  private ctx = new AudioContext();
  private node: AudioWorkletNode | null = null;
  private stream: MediaStream | null = null;
  private stopped = false;

  async resume(): Promise<void> {
    if (this.ctx.state === 'suspended') await this.ctx.resume();
  }

  async start(onChunk: (b64: string) => void, onLevel: (level: number) => void): Promise<void> {
    const module = this.ctx.audioWorklet.addModule(WORKLET);
    try {
      this.stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
    } catch (err) {
      throw microphoneError(err);
    }
    if (this.stopped) return this.stop();
    await module;
    await this.resume();
    if (this.stopped) return this.stop();
    const source = this.ctx.createMediaStreamSource(this.stream);
    this.node = new AudioWorkletNode(this.ctx, 'pcm-capture');
    this.node.port.onmessage = (e: MessageEvent<{ pcm: ArrayBuffer; level: number }>) => {
      onChunk(toBase64(new Uint8Array(e.data.pcm)));
      onLevel(e.data.level);
    };
    source.connect(this.node);
  }

  stop(): void {
    this.stopped = true;
    this.node?.port.close();
    this.node?.disconnect();
    this.node = null;
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
    if (this.ctx.state !== 'closed') void this.ctx.close().catch(() => undefined);
  }
}

export class PcmPlayer implements Player {
  private ctx = new AudioContext();
  private analyser = this.ctx.createAnalyser();
  private sources = new Set<AudioBufferSourceNode>();
  private end = 0;
  private buf = new Float32Array(new ArrayBuffer(256 * 4));

  constructor(private onIdle: () => void) {
    this.analyser.fftSize = 256;
    this.analyser.connect(this.ctx.destination);
  }

  get playing(): boolean {
    return this.sources.size > 0;
  }

  get level(): number {
    if (!this.playing) return 0;
    this.analyser.getFloatTimeDomainData(this.buf);
    let e = 0;
    for (const s of this.buf) e += s * s;
    return Math.sqrt(e / this.buf.length);
  }

  async resume(): Promise<void> {
    if (this.ctx.state === 'suspended') await this.ctx.resume();
  }

  play(base64: string, mime: string): void {
    void this.resume();
    const samples = pcmSamples(base64);
    if (samples.length === 0) return;
    const buffer = this.ctx.createBuffer(1, samples.length, rateOf(mime));
    buffer.copyToChannel(samples, 0);
    const src = this.ctx.createBufferSource();
    src.buffer = buffer;
    src.connect(this.analyser);
    const at = Math.max(this.end, this.ctx.currentTime + 0.03);
    src.start(at);
    this.end = at + buffer.duration;
    this.sources.add(src);
    src.onended = () => {
      this.sources.delete(src);
      if (this.sources.size === 0) this.onIdle();
    };
  }

  flush(): void {
    for (const s of this.sources) {
      s.onended = null;
      try {
        s.stop();
      } catch {
        // already ended
      }
    }
    this.sources.clear();
    this.end = 0;
  }

  close(): void {
    this.flush();
    if (this.ctx.state !== 'closed') void this.ctx.close().catch(() => undefined);
  }
}
