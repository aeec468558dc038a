import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ClassicTalk, NO_PROJECT_TEXT, PERMISSION_TEXT, UNSUPPORTED_TEXT } from "./ClassicTalk";
import { NO_MICROPHONE_TEXT } from "./microphone";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, type Call } from "../test/fakeTransport";
import { installFakeMicrophone, mic, removeFakeMicrophone } from "../test/fakeMicrophone";
import { loadLocalSpeechModel } from "./localModel";

// No model hub in tests: the background load of the local recogniser fails.
vi.mock("@huggingface/transformers", () => ({
  env: { backends: { onnx: { wasm: {} } } },
  pipeline: () => Promise.reject(new Error("no hub")),
}));

// ---- the back end: transcripts, held speech ---------------------------------

let fake: FakeTransport;
let transcripts: string[];
let speaking: Array<() => void>;
const cmds = (name: string) => fake.calls.filter((c: Call) => c.cmd === name);

let talk: ClassicTalk;
let interims: Array<[number, string]>;
let replies: string[];
const reply = vi.fn(async (_text: string) => replies.shift() ?? "");

const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);
async function say(ms: number, quietMs: number) {
  mic.level = 0.1;
  await advance(ms);
  mic.level = 0;
  await advance(quietMs);
}
const saw = (text: string) => interims.some(([, t]) => t === text);
const when = (text: string) => interims.find(([, t]) => t === text)?.[0];

function makeTalk(extra: Partial<ConstructorParameters<typeof ClassicTalk>[0]> = {}) {
  talk = new ClassicTalk({ gender: "female", onUserUtterance: reply, ...extra });
  interims = [];
  talk.subscribe(() => {
    const s = talk.getState();
    if (interims.at(-1)?.[1] !== s.interim) interims.push([Date.now(), s.interim]);
  });
  return talk;
}

beforeEach(() => {
  vi.useFakeTimers();
  installFakeMicrophone();
  transcripts = [];
  replies = [];
  speaking = [];
  reply.mockClear();
  fake = new FakeTransport();
  fake.respond = (call) => {
    if (call.cmd === "transcribe_audio") return transcripts.shift() ?? "";
    if (call.cmd === "speak_text") return new Promise<null>((resolve) => speaking.push(() => resolve(null)));
    if (call.cmd === "stop_speaking") for (const end of speaking.splice(0)) end();
    return null;
  };
  setTransport(fake);
});
afterEach(() => {
  talk?.dispose();
  vi.useRealTimers();
  removeFakeMicrophone();
  resetTransport();
});

describe("ClassicTalk listening", () => {
  it("discards a false start and ends a question after 800 ms of silence", async () => {
    transcripts = ["what changed in the release"];
    replies = [""];
    await makeTalk().start();
    expect(talk.getState()).toMatchObject({ active: true, phase: "listening", interim: "Listening… speak now" });
    expect(mic.recorders[0]).toMatchObject({ mimeType: "audio/webm;codecs=opus", slice: 200, state: "recording" });

    await advance(300); // warm-up
    await say(200, 650);
    expect(interims.map(([, t]) => t).slice(-2)).toEqual(["Listening…", "Listening… speak now"]);
    expect(mic.recorders[0].state).toBe("recording");

    await say(300, 790);
    expect(cmds("transcribe_audio")).toHaveLength(0);
    await advance(30);
    expect(cmds("transcribe_audio")).toHaveLength(1);
    expect(cmds("transcribe_audio")[0].args.mimeType).toBe("audio/webm;codecs=opus");
    expect(reply).toHaveBeenCalledWith("what changed in the release");
    expect(talk.getState()).toMatchObject({ phase: "error", error: "No reply generated. Select a project and wait for the previous answer to finish." });
    await advance(700);
    expect(talk.getState()).toMatchObject({ phase: "listening", error: null });
    expect(mic.recorders).toHaveLength(2);
  });

  it("reminds after 30 s of silence and ends 30 s of talking", async () => {
    await makeTalk().start();
    await advance(29_990);
    expect(saw("Still listening… ask your next question")).toBe(false);
    await advance(40);
    expect(talk.getState().interim).toBe("Still listening… ask your next question");
    expect(mic.recorders[0].state).toBe("recording");

    mic.level = 0.1;
    await advance(30_100);
    expect(cmds("transcribe_audio")).toHaveLength(1);
  });

  it("never sends a recording under 900 bytes and speaks up after two", async () => {
    mic.recordBytes = 899;
    await makeTalk().start();
    await advance(300);
    await say(300, 830);
    await advance(350);
    expect(mic.recorders).toHaveLength(2);
    await advance(300);
    await say(300, 830);
    expect(cmds("transcribe_audio")).toHaveLength(0);
    expect(saw("I’m listening — speak normally")).toBe(true);
  });

  it("gives the permission text and stops every track when the microphone is refused", async () => {
    mic.refuse = true;
    await makeTalk().start();
    expect(talk.getState()).toMatchObject({ active: false, phase: "error", error: PERMISSION_TEXT });

    mic.refuse = false;
    transcripts = ["ok"];
    await talk.start();
    await advance(300);
    await say(300, 830);
    // The microphone goes away before the next listening.
    for (const track of mic.tracks) track.stop();
    mic.refuse = true;
    await advance(300);
    expect(talk.getState()).toMatchObject({ active: false, phase: "error", error: PERMISSION_TEXT });
    expect(mic.tracks.every((t) => t.readyState === "ended")).toBe(true);
  });

  it("says a missing microphone in the user's words and drops the preparing line", async () => {
    mic.missing = true;
    await makeTalk().start();
    expect(talk.getState()).toMatchObject({ active: false, phase: "error", error: NO_MICROPHONE_TEXT, interim: "" });
    expect(saw("Preparing voice engine…")).toBe(true);
  });

  it("halts without recording when listening is not allowed", async () => {
    await makeTalk({ canListen: false }).start();
    expect(talk.getState()).toMatchObject({ phase: "error", error: NO_PROJECT_TEXT });
    expect(mic.recorders).toHaveLength(0);
    talk.setOptions({ listenBlockedReason: "Pick a workspace first." });
    talk.stop();
    await talk.start();
    expect(talk.getState().error).toBe("Pick a workspace first.");
  });

  it("loads the local recogniser at start only when told to", async () => {
    const loading = "Loading speech recognition (first time may take a minute)…";
    // A load an earlier start left pending would be shared, not begun anew.
    await loadLocalSpeechModel().catch(() => {});
    await makeTalk({ preloadLocalModel: false }).start();
    expect(talk.getState().phase).toBe("listening");
    expect(saw(loading)).toBe(false);
    talk.dispose();

    await makeTalk().start();
    expect(saw(loading)).toBe(true);
  });

  it("is unsupported without a media recorder", async () => {
    vi.stubGlobal("MediaRecorder", undefined);
    await makeTalk().start();
    expect(talk.getState()).toMatchObject({ phase: "unsupported", error: UNSUPPORTED_TEXT, active: false });
  });
});

describe("ClassicTalk turns", () => {
  async function question() {
    await advance(300);
    await say(300, 830);
  }

  it("treats junk twice in a row as not caught", async () => {
    transcripts = ["ok", "[ music ]"];
    await makeTalk().start();
    await question();
    expect(talk.getState().interim).toBe("Listening again…");
    await advance(300);
    await question();
    expect(talk.getState().interim).toBe("Didn’t catch that — try again clearly");
    expect(reply).not.toHaveBeenCalled();
  });

  it("keeps a muted reply unspoken until unmuted", async () => {
    transcripts = ["Mute.", "what is the plan", "unmute", "and the date"];
    replies = ["The plan is ready.", "Friday."];
    await makeTalk().start();
    await question();
    expect(talk.getState()).toMatchObject({ outputMuted: true, interim: "Muted — say “unmute” or “start talking”" });
    await advance(250);
    await question();
    expect(reply).toHaveBeenCalledWith("what is the plan");
    expect(talk.getState().interim).toBe("Muted — reply ready (say “unmute” to hear)");
    expect(cmds("speak_text")).toHaveLength(0);
    await advance(400);
    await question();
    expect(talk.getState()).toMatchObject({ outputMuted: false });
    await advance(250);
    await question();
    expect(talk.getState()).toMatchObject({ phase: "speaking", interim: "Speaking… you can interrupt anytime" });
    expect(cmds("speak_text").map((c) => c.args)).toEqual([{ text: "Friday.", gender: "female", fast: null, engine: "os" }]);
    speaking.shift()!();
    await advance(499);
    expect(talk.getState().phase).toBe("speaking");
    await advance(1);
    expect(talk.getState().phase).toBe("listening");
  });

  it("stops the reply when the user talks over it and listens again after 80 ms", async () => {
    transcripts = ["tell me about the release notes"];
    replies = ["Here is a long answer about the release."];
    await makeTalk().start();
    await question();
    expect(talk.getState().phase).toBe("speaking");
    mic.level = 0.1;
    await advance(520); // inside the barge-in warm-up
    expect(saw("Hearing you… interrupt")).toBe(false);
    await advance(500);
    expect(saw("Interrupted — listening…")).toBe(true);
    expect(cmds("stop_speaking").length).toBeGreaterThan(0);
    mic.level = 0;
    await advance(100);
    expect(talk.getState()).toMatchObject({ phase: "listening", interim: "Listening… ask your question" });
    expect(when("Listening… ask your question")! - when("Interrupted — listening…")!).toBeLessThanOrEqual(80);
    expect(mic.recorders).toHaveLength(2);
  });

  it("shows the failure of a turn and listens again after 600 ms", async () => {
    transcripts = ["what is due today"];
    reply.mockImplementationOnce(async () => {
      throw new Error("chat unavailable");
    });
    await makeTalk().start();
    await question();
    expect(talk.getState()).toMatchObject({ phase: "error", error: "chat unavailable" });
    await advance(600);
    expect(talk.getState()).toMatchObject({ phase: "listening", error: null });
  });

  it("releases everything on stop", async () => {
    await makeTalk().start();
    talk.stop();
    expect(talk.getState()).toMatchObject({ active: false, phase: "idle", interim: "", outputMuted: false });
    expect(mic.tracks.every((t) => t.readyState === "ended")).toBe(true);
    expect(mic.recorders[0].state).toBe("inactive");
    await advance(5000);
    expect(mic.recorders).toHaveLength(1);
  });
});

describe("ClassicTalk frames", () => {
  it("moves the loop to a timer while the document is hidden", async () => {
    const frames: Array<() => void> = [];
    const doc = Object.assign(new EventTarget(), { hidden: false });
    vi.stubGlobal("document", doc);
    vi.stubGlobal("requestAnimationFrame", (cb: () => void) => frames.push(cb));
    vi.stubGlobal("cancelAnimationFrame", (id: number) => {
      frames[id - 1] = () => {};
    });
    transcripts = ["status of the build"];
    replies = [""];
    await makeTalk().start();
    expect(frames).toHaveLength(1);
    await advance(1000);
    expect(frames).toHaveLength(1);

    doc.hidden = true;
    doc.dispatchEvent(new Event("visibilitychange"));
    await say(300, 830);
    expect(frames).toHaveLength(1);
    expect(cmds("transcribe_audio")).toHaveLength(1);
  });
});
