import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deviceStorage } from "../api/deviceStorage";
import { resetTransport, setTransport } from "../api/transport";
import { CP_TOKEN_KEY, CP_URL_KEY } from "../shared/controlPlane";
import { FakeTransport } from "../test/fakeTransport";
import { forgetLearnedForTests, syncCollabKnowledge, teamKnowledgeImport, type CollabSyncPayload } from "./collabSync";

type Sent = { method: string; target: string; body?: unknown };
let sent: Sent[];
let fake: FakeTransport;
let answer: CollabSyncPayload | (() => Response);
let cursor: () => string | null;
let publish: (args: Record<string, unknown>) => unknown;

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

beforeEach(() => {
  sent = [];
  answer = {};
  cursor = () => null;
  publish = () => ({ relativePath: "team-notes/x.md" });
  forgetLearnedForTests();
  fake = new FakeTransport();
  fake.respond = ({ cmd, args }) => {
    if (cmd === "get_collab_sync_cursor") return cursor();
    if (cmd === "project_collab_knowledge") return { artifactsUpserted: 0, contextsUpserted: 0 };
    if (cmd === "publish_note_to_kb") return publish(args);
    return null;
  };
  setTransport(fake);
  deviceStorage.remove(CP_URL_KEY);
  deviceStorage.set(CP_TOKEN_KEY, "tok");
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.stubGlobal("fetch", async (input: string, init?: RequestInit) => {
    const url = new URL(input);
    const target = url.pathname + url.search;
    sent.push({ method: init?.method ?? "GET", target, ...(init?.body ? { body: JSON.parse(String(init.body)) } : {}) });
    if (url.pathname === "/collab/sync") return typeof answer === "function" ? answer() : json(answer);
    if (url.pathname === "/collab/jobs/process") return json({ error: "busy" }, 500);
    return json({ ok: true });
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  resetTransport();
});

const commands = () => fake.calls.filter((c) => !c.cmd.startsWith("plugin:")).map((c) => c.cmd);
const acks = () => sent.filter((s) => s.target.endsWith("/ack")).map((s) => [s.target, (s.body as { status: string }).status]);

describe("syncCollabKnowledge", () => {
  it("sends nothing without a project", async () => {
    expect(await syncCollabKnowledge(null)).toEqual({ synced: false, contexts: 0, extracts: 0, promoted: 0 });
    expect(sent).toEqual([]);
    expect(commands()).toEqual([]);
  });

  it("reads everything without a cursor and projects empty lists too", async () => {
    cursor = () => {
      throw "no database";
    };
    const result = await syncCollabKnowledge("p1");
    expect(sent.map((s) => `${s.method} ${s.target}`)).toEqual(["POST /collab/jobs/process", "GET /collab/sync"]);
    expect(fake.calls.find((c) => c.cmd === "project_collab_knowledge")?.args).toEqual({
      input: { projectId: "p1", contexts: [], extracts: [] },
    });
    expect(result).toEqual({ synced: true, contexts: 0, extracts: 0, promoted: 0, payload: {} });
  });

  it("asks since the escaped cursor and copies the fields one to one", async () => {
    cursor = () => "2026-01-02T03:04:05.123+00:00";
    answer = {
      contexts: [{ id: "c1", name: "release", summary: "Ship Friday", confidence: 0.7, updatedAt: "t" } as never],
      extracts: [
        { id: "e1", kind: "decision", title: "Ship", body: "We decided", status: "new", confidence: 0.7, contextNames: ["release"] },
        { id: "e2", kind: "lesson", title: "Dry run", body: "We learned", status: "new", confidence: null },
      ],
    };
    const result = await syncCollabKnowledge("p1");
    expect(sent[1].target).toBe("/collab/sync?since=2026-01-02T03%3A04%3A05.123%2B00%3A00");
    expect(fake.calls.find((c) => c.cmd === "project_collab_knowledge")?.args.input).toEqual({
      projectId: "p1",
      contexts: [{ id: "c1", name: "release", summary: "Ship Friday", confidence: 0.7 }],
      extracts: [
        { id: "e1", kind: "decision", title: "Ship", body: "We decided", status: "new", confidence: 0.7, contextNames: ["release"] },
        { id: "e2", kind: "lesson", title: "Dry run", body: "We learned", status: "new", confidence: null, contextNames: [] },
      ],
    });
    expect(result).toMatchObject({ synced: true, contexts: 1, extracts: 2, promoted: 0 });
  });

  it("publishes each promotion as a note and acknowledges it, a failed one as skipped", async () => {
    answer = {
      promotions: [
        { id: "p/1", kind: "lesson", title: "Dry run", body: "Demos need one." },
        { id: "p2", kind: "decision", title: "Ship Friday", body: "We decided to ship." },
      ],
    };
    publish = (args) => {
      if (args.noteType === "notes") throw "push refused";
      return { relativePath: "team-notes/decisions/x.md" };
    };
    const result = await syncCollabKnowledge("p1");
    const notes = fake.calls.filter((c) => c.cmd === "publish_note_to_kb").map((c) => c.args);
    expect(notes).toEqual([
      { projectId: "p1", title: "Dry run", noteType: "notes", content: "# Dry run\n\nDemos need one.\n\n_Auto-promoted from AI Team Collaboration_\n" },
      {
        projectId: "p1",
        title: "Ship Friday",
        noteType: "decisions",
        content: "# Ship Friday\n\nWe decided to ship.\n\n_Auto-promoted from AI Team Collaboration_\n",
      },
    ]);
    expect(acks()).toEqual([
      ["/collab/promotions/p%2F1/ack", "skipped"],
      ["/collab/promotions/p2/ack", "promoted"],
    ]);
    expect(result.promoted).toBe(1);
  });

  it("gives synced false with a warning when the sync read or the projection fails", async () => {
    answer = () => json({ error: "Invalid since" }, 400);
    expect(await syncCollabKnowledge("p1")).toEqual({ synced: false, contexts: 0, extracts: 0, promoted: 0 });
    expect(console.warn).toHaveBeenCalledWith("Collab sync failed", new Error("Invalid since"));
    expect(commands()).not.toContain("project_collab_knowledge");

    answer = { promotions: [{ id: "p1", kind: "decision", title: "T", body: "B" }] };
    fake.respond = ({ cmd }) => {
      if (cmd === "project_collab_knowledge") throw "No active org";
      return null;
    };
    expect((await syncCollabKnowledge("p1")).synced).toBe(false);
    expect(console.warn).toHaveBeenLastCalledWith("Collab sync failed", expect.anything());
    expect(acks()).toEqual([]);
  });

  it("starts a call made during a running one only after the first one's acknowledgements", async () => {
    answer = { promotions: [{ id: "p1", kind: "decision", title: "T", body: "B" }] };
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    publish = async () => {
      await held;
      return {};
    };
    const first = syncCollabKnowledge("p1");
    const second = syncCollabKnowledge("p1");
    await vi.waitFor(() => expect(commands()).toContain("publish_note_to_kb"));
    expect(sent.filter((s) => s.target === "/collab/jobs/process")).toHaveLength(1);
    release();
    await Promise.all([first, second]);
    expect(sent.map((s) => s.target)).toEqual([
      "/collab/jobs/process",
      "/collab/sync",
      "/collab/promotions/p1/ack",
      "/collab/jobs/process",
      "/collab/sync",
      "/collab/promotions/p1/ack",
    ]);
  });
});

describe("teamKnowledgeImport", () => {
  it("counts an extract the window was given before as nothing newly learned", async () => {
    answer = { extracts: [{ id: "e1", kind: "decision", title: "T", body: "B", status: "new", confidence: 0.7 }] };
    expect(await teamKnowledgeImport.run("p1")).toEqual({ synced: true, extracts: 1 });
    expect(await teamKnowledgeImport.run("p1")).toEqual({ synced: true, extracts: 0 });
    expect(await teamKnowledgeImport.run(null)).toEqual({ synced: false, extracts: 0 });
  });
});
