// Runs on the audio rendering thread. The web audio engine hands the
// microphone over in render quanta of 128 frames; the talk sends buffers of
// a fixed length (4096 frames, one every 85 ms at 48 kHz), so the quanta are
// gathered here and each full buffer is passed to the page, which owns it
// from then on. The output stays silent.
class QuenzaCaptureProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.frames = options?.processorOptions?.frames ?? 4096;
    this.buffer = new Float32Array(this.frames);
    this.filled = 0;
  }

  process(inputs) {
    const channel = inputs[0]?.[0];
    if (!channel) return true;
    let offset = 0;
    while (offset < channel.length) {
      const n = Math.min(this.frames - this.filled, channel.length - offset);
      this.buffer.set(channel.subarray(offset, offset + n), this.filled);
      this.filled += n;
      offset += n;
      if (this.filled === this.frames) {
        this.port.postMessage(this.buffer, [this.buffer.buffer]);
        this.buffer = new Float32Array(this.frames);
        this.filled = 0;
      }
    }
    return true;
  }
}

registerProcessor("quenza-capture", QuenzaCaptureProcessor);
