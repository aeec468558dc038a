import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanForSpeech, pickSystemVoice, shortenForSpeech, speakAloud, stopAllSpeech } from "./speech";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle } from "../test/fakeTransport";

type Voice = Pick<SpeechSynthesisVoice, "name" | "voiceURI" | "lang" | "localService">;

// A web view's speech synthesis, recording what it is asked to speak.
class FakeSynthesis extends EventTarget {
  voices: Voice[] = [];
  spoken: Array<{ text: string; rate: number; pitch: number; voice: Voice | null }> = [];
  speaking = false;
  cancels = 0;
  getVoices() {
    return this.voices;
  }
  cancel() {
    this.cancels++;
  }
  speak(u: { text: string; rate: number; pitch: number; voice: Voice | null }) {
    this.spoken.push({ text: u.text, rate: u.rate, pitch: u.pitch, voice: u.voice });
  }
}
class FakeUtterance {
  rate = 1;
  pitch = 1;
  voice: Voice | null = null;
  onend: (() => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(readonly text: string) {}
}

const voice = (name: string, lang = "en-US", localService = true): Voice => ({ name, voiceURI: name, lang, localService });

let fake: FakeTransport;
let synth: FakeSynthesis;

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  synth = new FakeSynthesis();
  vi.stubGlobal("speechSynthesis", synth);
  vi.stubGlobal("SpeechSynthesisUtterance", FakeUtterance);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  resetTransport();
});

describe("text for speech", () => {
  it("keeps prose and drops code, links, images and marks", () => {
    const reply = "```ts\nconst x = 1;\n```\nThe build passed.";
    expect(cleanForSpeech(reply)).toBe("The build passed.");
    expect(cleanForSpeech("## Plan\n**Ship** the `fix` now, see [docs](http://x) ![logo](a.png) > quoted - item"))
      .toBe("Plan Ship the now, see quoted item");
  });

  it("cuts at a sentence end past 45 % of the length, else hard", () => {
    const at = (end: number) => "a".repeat(end) + ". " + "b".repeat(1000 - end - 2);
    expect(shortenForSpeech(at(200), 320)).toBe(`${"a".repeat(200)}. …`);
    expect(shortenForSpeech(at(100), 320)).toBe(`${"a".repeat(100)}. ${"b".repeat(218)} …`);
    expect(shortenForSpeech("short reply", 320)).toBe("short reply");
    // Lengths are code points: an emoji is one character.
    expect(shortenForSpeech("😀".repeat(10), 4)).toBe("😀😀😀😀 …");
  });
});

describe("system voice", () => {
  it("scores language, locality and gender hints, first among equals", () => {
    synth.voices = [voice("Daniel"), voice("Karen", "en-AU", false), voice("Hazel"), voice("Tessa", "de-DE")];
    expect(pickSystemVoice("female")?.name).toBe("Hazel");
    expect(pickSystemVoice("male")?.name).toBe("Daniel");
    synth.voices = [voice("Plain"), voice("Other")];
    expect(pickSystemVoice("female")?.name).toBe("Plain");
    synth.voices = [];
    expect(pickSystemVoice("male")).toBeNull();
  });
});

describe("speakAloud", () => {
  it("speaks through the back end and ends after it answers", async () => {
    const onEnd = vi.fn();
    await speakAloud("Hello there.", "male", { engine: "os", maxLen: 320, onEnd });
    expect(fake.calls).toEqual([
      { cmd: "speak_text", args: { text: "Hello there.", gender: "male", fast: null, engine: "os" } },
    ]);
    expect(onEnd).toHaveBeenCalledOnce();
    expect(synth.spoken).toEqual([]);
  });

  it("takes the system voice for fast speech and says nothing for an empty text", async () => {
    const onEnd = vi.fn();
    await speakAloud("Quick.", "female", { fast: true });
    await speakAloud("```\ncode only\n```", "female", { onEnd });
    expect(fake.calls.map((c) => c.args)).toEqual([{ text: "Quick.", gender: "female", fast: true, engine: "os" }]);
    expect(onEnd).toHaveBeenCalledOnce();
  });

  it("falls back to the web view's voice when the back end fails", async () => {
    fake.respond = () => {
      throw "say: not found";
    };
    synth.voices = [voice("Fred"), voice("Samantha")];
    const onEnd = vi.fn();
    await speakAloud("Fallback works.", "female", { rate: 1.08, onEnd });
    expect(synth.cancels).toBe(1);
    expect(synth.spoken).toEqual([{ text: "Fallback works.", rate: 1.08, pitch: 1.05, voice: synth.voices[1] }]);
    expect(onEnd).not.toHaveBeenCalled();
  });

  it("waits for the voice list, or speaks anyway after 400 ms", async () => {
    vi.useFakeTimers();
    fake.respond = () => {
      throw "no voice";
    };
    await speakAloud("First.", "male");
    expect(synth.spoken).toEqual([]);
    synth.voices = [voice("Mark")];
    synth.dispatchEvent(new Event("voiceschanged"));
    expect(synth.spoken.map((s) => [s.text, s.voice?.name, s.pitch, s.rate])).toEqual([["First.", "Mark", 0.92, 1.02]]);
    vi.advanceTimersByTime(400);
    expect(synth.spoken).toHaveLength(1);

    synth.voices = [];
    await speakAloud("Second.", "male");
    vi.advanceTimersByTime(399);
    expect(synth.spoken).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(synth.spoken.map((s) => s.text)).toEqual(["First.", "Second."]);
  });

  it("reports an error when neither voice is there", async () => {
    vi.unstubAllGlobals();
    fake.respond = () => {
      throw "say: not found";
    };
    const onError = vi.fn();
    await speakAloud("Nobody hears this.", "male", { onError });
    expect(onError).toHaveBeenCalledWith("say: not found");
  });

  it("stops both voices", async () => {
    stopAllSpeech();
    await settle();
    expect(fake.calls.map((c) => c.cmd)).toEqual(["stop_speaking"]);
    expect(synth.cancels).toBe(1);
  });
});
