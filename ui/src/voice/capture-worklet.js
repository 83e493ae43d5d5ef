// Runs on the audio rendering thread of a recording: hands the microphone's samples (the first
// channel) to the page in batches, so the page is not woken for every 128-frame block.
const BATCH = 2048;

class ZarnCapture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.batch = new Float32Array(BATCH);
    this.filled = 0;
    // "flush" hands over the part batch and confirms, so a stopped recording loses no samples.
    this.port.onmessage = (event) => {
      if (event.data !== 'flush') return;
      if (this.filled > 0) this.port.postMessage(this.batch.slice(0, this.filled));
      this.filled = 0;
      this.port.postMessage('flushed');
    };
  }

  process(inputs) {
    const channel = inputs[0] && inputs[0][0];
    if (channel) {
      for (let i = 0; i < channel.length; i++) {
        this.batch[this.filled++] = channel[i];
        if (this.filled === BATCH) {
          this.port.postMessage(this.batch.slice());
          this.filled = 0;
        }
      }
    }
    return true;
  }
}

registerProcessor('zarn-capture', ZarnCapture);
