// The node that hands the talk the microphone in mono buffers of a fixed
// length. An AudioWorklet runs off the page's thread, so a busy page does not
// drop audio; the module is one of the page's own files, as the content
// policy allows no other script. Web views without AudioWorklet (or that
// refuse the module) get a ScriptProcessor instead.

export const CAPTURE_PROCESSOR = "quenza-capture";
const WORKLET_URL = new URL("./captureWorklet.js", import.meta.url).href;

export interface CaptureNode {
  node: AudioNode;
  kind: "worklet" | "script";
  // Stops the buffers coming; the node is disconnected by the caller.
  release(): void;
}

async function openWorklet(
  context: AudioContext,
  frames: number,
  onBuffer: (samples: Float32Array) => void,
): Promise<CaptureNode | null> {
  if (!context.audioWorklet || typeof AudioWorkletNode !== "function") return null;
  try {
    await context.audioWorklet.addModule(WORKLET_URL);
    const node = new AudioWorkletNode(context, CAPTURE_PROCESSOR, {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      channelCount: 1,
      channelCountMode: "explicit",
      processorOptions: { frames },
    });
    node.port.onmessage = (event: MessageEvent<Float32Array>) => onBuffer(event.data);
    return {
      node,
      kind: "worklet",
      release: () => {
        node.port.onmessage = null;
        node.port.close();
      },
    };
  } catch (err) {
    console.warn("Audio worklet unavailable, capturing on the page's thread:", err);
    return null;
  }
}

export async function openCaptureNode(
  context: AudioContext,
  frames: number,
  onBuffer: (samples: Float32Array) => void,
): Promise<CaptureNode> {
  const worklet = await openWorklet(context, frames, onBuffer);
  if (worklet) return worklet;
  const processor = context.createScriptProcessor(frames, 1, 1);
  processor.onaudioprocess = (event) => onBuffer(event.inputBuffer.getChannelData(0));
  return {
    node: processor,
    kind: "script",
    release: () => {
      processor.onaudioprocess = null;
    },
  };
}
