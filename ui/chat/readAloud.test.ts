import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetTransport, setTransport } from "../api/transport";
import { initialSettingsState, useSettingsStore } from "../settings";
import { FakeTransport, settle } from "../test/fakeTransport";
import { readAloud, stopReadAloud, useReadAloudStore } from "./readAloud";

// The back end plays speech until it ends or `stop_speaking` comes.
let fake: FakeTransport;
let playing: Array<() => void>;
const speaking = () => useReadAloudStore.getState().speaking;
const cmds = (name: string) => fake.calls.filter((c) => c.cmd === name);

beforeEach(() => {
  playing = [];
  fake = new FakeTransport();
  fake.respond = ({ cmd }) => {
    if (cmd === "speak_text") return new Promise<null>((resolve) => playing.push(() => resolve(null)));
    if (cmd === "stop_speaking") for (const end of playing.splice(0)) end();
    return null;
  };
  setTransport(fake);
  useSettingsStore.setState({ ...initialSettingsState, readMode: true });
  useReadAloudStore.setState({ speaking: false });
});
afterEach(() => resetTransport());

describe("read aloud", () => {
  it("is speaking while the answer plays, cut to 2200 characters in the chosen voice", async () => {
    readAloud("word ".repeat(600), "male", "openai");
    expect(speaking()).toBe(true);
    await settle(3);
    const [spoken] = cmds("speak_text");
    expect(spoken.args).toMatchObject({ gender: "male", engine: "openai" });
    expect([...String(spoken.args.text)].length).toBeLessThanOrEqual(2202);
    playing.shift()!();
    await settle(3);
    expect(speaking()).toBe(false);
  });

  it.each([
    ["the dock's stop", () => stopReadAloud()],
    ["turning read mode off", () => void useSettingsStore.getState().setReadMode(false)],
  ])("%s stops the reading", async (_name, stop) => {
    readAloud("A finished answer.", "female", "os");
    await settle(3);
    stop();
    expect(speaking()).toBe(false);
    await settle(3);
    expect(cmds("stop_speaking").length).toBeGreaterThan(0);
    expect(playing).toEqual([]);
  });

  it("reads nothing for an empty answer", async () => {
    readAloud("  ", "female", "os");
    await settle(3);
    expect(speaking()).toBe(false);
    expect(cmds("speak_text")).toEqual([]);
  });
});
