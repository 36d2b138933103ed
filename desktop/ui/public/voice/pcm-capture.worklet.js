// The microphone's capture processor: the context's samples down to 16 kHz
// mono 16-bit PCM by a box filter, posted in chunks of 640 samples (40 ms)
// with the chunk's level. The ratio's fraction carries from sample to sample
// and from block to block, so 44.1 kHz comes out evenly.
const TARGET_RATE = 16000;
const CHUNK = 640;

class PcmCapture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.ratio = sampleRate / TARGET_RATE;
    this.position = 0;
    this.sum = 0;
    this.count = 0;
    this.chunk = new Int16Array(CHUNK);
    this.filled = 0;
  }

  process(inputs) {
    const input = inputs[0] && inputs[0][0];
    if (!input) return true;
    for (let i = 0; i < input.length; i++) {
      this.sum += input[i];
      this.count++;
      this.position += 1;
      if (this.position < this.ratio) continue;
      this.position -= this.ratio;
      let v = this.sum / this.count;
      this.sum = 0;
      this.count = 0;
      if (v > 1) v = 1;
      else if (v < -1) v = -1;
      this.chunk[this.filled++] = Math.trunc(v < 0 ? v * 32768 : v * 32767);
      if (this.filled === CHUNK) this.flush();
    }
    return true;
  }

  flush() {
    let energy = 0;
    for (let i = 0; i < CHUNK; i++) {
      const s = this.chunk[i] / 32768;
      energy += s * s;
    }
    const level = Math.sqrt(energy / CHUNK);
    const pcm = this.chunk.buffer;
    // The chunk's memory is handed over, and the next chunk is a new one.
    this.port.postMessage({ pcm, level }, [pcm]);
    this.chunk = new Int16Array(CHUNK);
    this.filled = 0;
  }
}

registerProcessor('pcm-capture', PcmCapture);
