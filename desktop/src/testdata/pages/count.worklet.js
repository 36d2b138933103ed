// Counts the samples of the first input channel and posts the count once
// 1600 (a tenth of a second at 16 kHz) have come in.
class Count extends AudioWorkletProcessor {
  constructor() {
    super();
    this.n = 0;
    this.told = false;
  }
  process(inputs) {
    const ch = inputs[0] && inputs[0][0];
    if (ch) this.n += ch.length;
    if (!this.told && this.n >= 1600) {
      this.told = true;
      this.port.postMessage(this.n);
    }
    return true;
  }
}
registerProcessor('count', Count);
