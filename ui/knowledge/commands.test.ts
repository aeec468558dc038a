import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { settingsCommands } from "../settings";
import { knowledgeCommands } from "./commands";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle } from "../test/fakeTransport";

let fake: FakeTransport;
const noop = () => undefined;

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => resetTransport());

describe("analysis", () => {
  it("analyzeProject resolves only after the command has returned", async () => {
    let finish!: () => void;
    fake.respond = () => new Promise<null>((r) => (finish = () => r(null)));
    const progress: unknown[] = [];
    let resolved = false;
    const call = knowledgeCommands.analyzeProject("p9", (p) => progress.push(p), noop).then((end) => {
      resolved = true;
      return end;
    });
    await settle(10);
    fake.emit("analysis-progress-p9", { step: "scanning", progress: 1, total: 5, message: "m" });
    expect(progress).toHaveLength(1);
    expect(resolved).toBe(false);
    finish();
    const end = await call;
    expect(resolved).toBe(true);
    end();
    expect(fake.listening()).toEqual([]);
  });
});

describe("knowledge repository progress", () => {
  it("subscribes to nothing without a callback", async () => {
    await settingsCommands.syncKnowledgeRepo();
    expect(fake.subscribedEvents()).toEqual([]);
    expect(fake.calls.map((c) => c.cmd)).toEqual(["sync_knowledge_repo"]);
  });

  it("ends its subscription after a rejection", async () => {
    fake.respond = () => {
      throw "Knowledge repository URL is not configured. Add it in Settings before publishing.";
    };
    const seen: unknown[] = [];
    await expect(knowledgeCommands.publishMemoryToKb("p", (p) => seen.push(p))).rejects.toBe(
      "Knowledge repository URL is not configured. Add it in Settings before publishing.",
    );
    expect(fake.subscribedEvents()).toEqual(["kb-sync-progress"]);
    expect(fake.listening()).toEqual([]);
  });

  it("gives each payload to the callback while the command runs", async () => {
    const seen: unknown[] = [];
    fake.respond = () => {
      fake.emit("kb-sync-progress", { step: "pull", message: "Pulling" });
      return { syncing: false };
    };
    await expect(settingsCommands.syncKnowledgeRepo((p) => seen.push(p))).resolves.toEqual({ syncing: false });
    expect(seen).toEqual([{ step: "pull", message: "Pulling" }]);
    expect(fake.listening()).toEqual([]);
  });
});
