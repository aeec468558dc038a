import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

// The worklet module runs in the audio thread's scope: its two globals are
// stood in for here, and the module is loaded once into that scope.
class FakePort {
  posted: Float32Array[] = [];
  postMessage(data: Float32Array, transfer: ArrayBuffer[]) {
    expect(transfer).toEqual([data.buffer]);
    this.posted.push(data);
  }
}
type Processor = { port: FakePort; process(inputs: Float32Array[][]): boolean };
let Registered: (new (options?: unknown) => Processor) | null = null;

beforeAll(async () => {
  vi.stubGlobal(
    "AudioWorkletProcessor",
    class {
      port = new FakePort();
    },
  );
  vi.stubGlobal("registerProcessor", (name: string, cls: typeof Registered) => {
    expect(name).toBe("quenza-capture");
    Registered = cls;
  });
  await import("./captureWorklet.js" as string);
  vi.unstubAllGlobals();
});

describe("capture worklet", () => {
  it("gathers 128-frame quanta into whole buffers, in order, across quantum edges", () => {
    const cases = [
      { frames: 4096, quanta: 32, posted: 1 },
      { frames: 4096, quanta: 31, posted: 0 },
      { frames: 300, quanta: 7, posted: 2 },
    ];
    for (const c of cases) {
      const processor = new Registered!({ processorOptions: { frames: c.frames } });
      let next = 0;
      for (let q = 0; q < c.quanta; q++) {
        const quantum = Float32Array.from({ length: 128 }, () => next++);
        expect(processor.process([[quantum]])).toBe(true);
      }
      expect(processor.port.posted.map((b) => b.length)).toEqual(Array(c.posted).fill(c.frames));
      const flat = processor.port.posted.flatMap((b) => [...b]);
      expect(flat).toEqual(Array.from({ length: flat.length }, (_, i) => i));
    }
  });

  it("keeps running without an input", () => {
    const processor = new Registered!();
    expect(processor.process([[]])).toBe(true);
    expect(processor.process([])).toBe(true);
    expect(processor.port.posted).toEqual([]);
  });
});

// ---- the node chosen ---------------------------------------------------------

const { openCaptureNode } = await import("./capture");

class FakeWorkletNode {
  static made: FakeWorkletNode[] = [];
  port = { onmessage: null as ((e: { data: Float32Array }) => void) | null, closed: false, close() { this.closed = true; } };
  constructor(
    readonly context: unknown,
    readonly name: string,
    readonly options: Record<string, unknown>,
  ) {
    FakeWorkletNode.made.push(this);
  }
}

function context(addModule?: (url: string) => Promise<void>) {
  const modules: string[] = [];
  const script = { onaudioprocess: null as ((e: unknown) => void) | null };
  return {
    modules,
    script,
    audioWorklet: addModule ? { addModule: (url: string) => (modules.push(url), addModule(url)) } : undefined,
    createScriptProcessor: (frames: number, ins: number, outs: number) => {
      expect([frames, ins, outs]).toEqual([4096, 1, 1]);
      return script;
    },
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
  FakeWorkletNode.made = [];
});

describe("openCaptureNode", () => {
  it("uses the page's own worklet module where the web view has AudioWorklet", async () => {
    vi.stubGlobal("AudioWorkletNode", FakeWorkletNode);
    const ctx = context(async () => {});
    const got: number[] = [];
    const capture = await openCaptureNode(ctx as unknown as AudioContext, 4096, (s) => got.push(s.length));
    expect(capture.kind).toBe("worklet");
    expect(new URL(ctx.modules[0]).pathname.endsWith("/captureWorklet.js")).toBe(true);
    const node = FakeWorkletNode.made[0];
    expect(node.name).toBe("quenza-capture");
    expect(node.options).toMatchObject({ channelCount: 1, outputChannelCount: [1], processorOptions: { frames: 4096 } });
    node.port.onmessage!({ data: new Float32Array(4096) });
    expect(got).toEqual([4096]);
    capture.release();
    expect(node.port.onmessage).toBeNull();
    expect(node.port.closed).toBe(true);
  });

  it("falls back to a ScriptProcessor without AudioWorklet or when the module is refused", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const cases = [
      { name: "no AudioWorkletNode", node: undefined, addModule: async () => {} },
      { name: "no audioWorklet", node: FakeWorkletNode, addModule: undefined },
      { name: "module refused", node: FakeWorkletNode, addModule: () => Promise.reject(new Error("AbortError")) },
    ];
    for (const c of cases) {
      vi.stubGlobal("AudioWorkletNode", c.node);
      const ctx = context(c.addModule);
      const got: number[] = [];
      const capture = await openCaptureNode(ctx as unknown as AudioContext, 4096, (s) => got.push(s.length));
      expect(capture.kind, c.name).toBe("script");
      ctx.script.onaudioprocess!({ inputBuffer: { getChannelData: () => new Float32Array(4096) } });
      expect(got, c.name).toEqual([4096]);
      capture.release();
      expect(ctx.script.onaudioprocess, c.name).toBeNull();
    }
    expect(FakeWorkletNode.made).toEqual([]);
  });
});
