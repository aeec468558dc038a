import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deviceStorage } from "../api/deviceStorage";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport } from "../test/fakeTransport";
import { testSession } from "../test/session";
import { CP_TOKEN_KEY, CP_URL_KEY } from "../shared/controlPlane";
import { initialOrgSessionState, useOrgSessionStore } from "../shared/orgSession";
import { useConversationStore } from "../shared/conversationStore";
import { annotateCloudBackup } from "../chat";
import { backupStatusLine, syncProjectKnowledgeToOrgVault, VAULT_NOT_CONFIGURED, VAULT_OFF_REASON, vaultCopyNote, NOT_SIGNED_IN } from "./vault";

type Upload = { path: string; body: Record<string, unknown> };
let uploads: Upload[];
let paths: string[];
let mode: string;
let refuse: (body: Record<string, unknown>) => string | null;
let fake: FakeTransport;
let knowledge: Array<{ filename: string; filepath: string }>;
let texts: Record<string, string>;
let assets: Array<Record<string, unknown>>;

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

beforeEach(() => {
  fake = new FakeTransport();
  knowledge = [];
  texts = {};
  assets = [];
  fake.respond = ({ cmd, args }) => {
    if (cmd === "list_knowledge_files") return knowledge.map((f, i) => ({ id: `f${i}`, projectId: "p1", ...f }));
    if (cmd === "read_knowledge_file") return texts[String(args.filepath)] ?? "";
    if (cmd === "list_journal_vault_assets") return assets;
    if (cmd === "read_journal_text_file" || cmd === "read_journal_image_data_url") return texts[String(args.path)] ?? "";
    return null;
  };
  setTransport(fake);
  deviceStorage.remove(CP_URL_KEY);
  deviceStorage.set(CP_TOKEN_KEY, "tok");
  useOrgSessionStore.setState({ ...initialOrgSessionState, session: testSession({ segment: "personal", audience: "business" }) });
  uploads = [];
  paths = [];
  mode = "secured";
  refuse = () => null;
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.stubGlobal("fetch", async (input: string, init?: RequestInit) => {
    const url = new URL(input);
    paths.push(url.pathname);
    if (url.pathname === "/org/vault") return json({ vault: { mode } });
    if (url.pathname === "/org/files/status") return json({ configured: true });
    const body = JSON.parse(String(init?.body)) as Record<string, unknown>;
    const refusal = refuse(body);
    if (refusal) return json({ error: refusal }, 400);
    uploads.push({ path: url.pathname, body });
    return json({ file: { id: "x" } });
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  resetTransport();
});

describe("syncProjectKnowledgeToOrgVault", () => {
  it("skips without a token or outside secured mode, sending nothing more", async () => {
    deviceStorage.remove(CP_TOKEN_KEY);
    expect(await syncProjectKnowledgeToOrgVault("p1")).toEqual({ synced: 0, skipped: true, reason: "Not signed in to cloud account" });
    expect(paths).toEqual([]);
    deviceStorage.set(CP_TOKEN_KEY, "tok");
    mode = "local";
    expect(await syncProjectKnowledgeToOrgVault("p1")).toEqual({ synced: 0, skipped: true, reason: VAULT_OFF_REASON });
    expect(paths).toEqual(["/org/vault"]);
  });

  it("uploads knowledge as Markdown and journal files with their labels", async () => {
    knowledge = [
      { filename: "plan.txt", filepath: "/m/plan.txt" },
      { filename: "notes.md", filepath: "/m/notes.md" },
      { filename: "blank.md", filepath: "/m/blank.md" },
    ];
    texts = { "/m/plan.txt": "the plan", "/m/notes.md": "# Notes", "/m/blank.md": "  \n", "/j/a.md": "entry", "/j/s.png": "rawbase64" };
    assets = [
      { kind: "markdown", absolutePath: "/j/a.md", vaultFilename: "journal-a.md", contentType: "", entryDate: "2026-01-02", entryId: "e1" },
      { kind: "image", absolutePath: "/j/s.png", vaultFilename: "journal-s.png", entryDate: "2026-01-02", entryId: "e1" },
    ];
    expect(await syncProjectKnowledgeToOrgVault("p1")).toEqual({ synced: 4, skipped: false });
    expect(uploads).toEqual([
      { path: "/org/files", body: { projectId: "p1", filename: "plan.txt.md", content: "the plan", sourceLabel: "plan.txt", contentType: "text/markdown; charset=utf-8" } },
      { path: "/org/files", body: { projectId: "p1", filename: "notes.md", content: "# Notes", sourceLabel: "notes.md", contentType: "text/markdown; charset=utf-8" } },
      { path: "/org/files", body: { projectId: "p1", filename: "journal-a.md", content: "entry", sourceLabel: "journal:2026-01-02:e1", contentType: "text/markdown; charset=utf-8" } },
      // A data address without "," is sent whole.
      { path: "/org/files/binary", body: { projectId: "p1", filename: "journal-s.png", contentBase64: "rawbase64", sourceLabel: "journal-media:2026-01-02:e1" } },
    ]);
  });

  it("counts refusals and keeps three samples", async () => {
    knowledge = [1, 2, 3, 4, 5].map((n) => ({ filename: `f${n}.md`, filepath: `/m/${n}` }));
    texts = Object.fromEntries([1, 2, 3, 4, 5].map((n) => [`/m/${n}`, "#!/bin/sh"]));
    refuse = () => "Blocked by vault safety scan: executable";
    const r = await syncProjectKnowledgeToOrgVault("p1");
    const sample = (n: number) => `f${n}.md: Blocked by vault safety scan: executable`;
    expect(r).toEqual({ synced: 0, skipped: false, blocked: 5, reason: `Blocked by vault safety scan (5 file(s)). ${[1, 2, 3].map(sample).join(" · ")}` });
  });

  it("two uploads and one refusal give the backed-up line with its sample", async () => {
    knowledge = ["a.md", "b.md", "c.md"].map((f) => ({ filename: f, filepath: `/m/${f}` }));
    texts = { "/m/a.md": "a", "/m/b.md": "MALWARE", "/m/c.md": "c" };
    refuse = (body) => (body.content === "MALWARE" ? "Upload refused: malware signature" : null);
    const result = await syncProjectKnowledgeToOrgVault("p1");
    expect(backupStatusLine({ result })).toBe(
      "Saved on this device and backed up 2 file(s) securely. Synced 2; blocked 1 by vault safety scan. b.md: Upload refused: malware signature",
    );
    expect(backupStatusLine({ error: new Error("disk gone") })).toBe("Saved on this device. Cloud backup failed: disk gone");
  });
});

describe("vaultCopyNote", () => {
  it.each([
    ["not signed in", { synced: 0, skipped: true, reason: NOT_SIGNED_IN }, ""],
    ["vault off", { synced: 0, skipped: true, reason: VAULT_OFF_REASON }, ""],
    ["vault not configured", { synced: 0, skipped: true, reason: VAULT_NOT_CONFIGURED }, ""],
    ["a failed check", { synced: 0, skipped: true, reason: "Failed to fetch" }, " Local copy ready. (Failed to fetch)"],
    ["skipped without a reason", { synced: 0, skipped: true }, " Local copy ready."],
    ["one synced", { synced: 1, skipped: false }, " Cloud vault: 1 file encrypted at rest."],
    ["nothing synced", { synced: 0, skipped: false }, ""],
  ])("%s", (_, result, note) => expect(vaultCopyNote(result)).toBe(note));
});

describe("annotateCloudBackup", () => {
  const answer = (content: string) => ({ id: "m1", conversationId: "c1", role: "assistant" as const, content, createdAt: "2026-01-01T10:00:00.000Z", modelLabel: "Claude" });
  beforeEach(() => {
    knowledge = [{ filename: "a.md", filepath: "/m/a.md" }];
    texts = { "/m/a.md": "a" };
  });

  it("rewrites the status line and re-saves with the answer's own time and label", async () => {
    useConversationStore.getState().setMessages("c1", [answer("Done.\nsaved ON this device — pending\n- **Backup:** pending\nUse Admin → Vault to sync to Azure cloud vault.")]);
    await annotateCloudBackup("c1", "m1", "p1");
    const line = "Saved on this device and backed up 1 file(s) to your secure cloud.";
    const content = `Done.\n${line}\n- **Backup:** ${line}\n`;
    expect(useConversationStore.getState().messages.c1[0].content).toBe(content);
    expect(fake.calls.find((c) => c.cmd === "save_message")?.args).toEqual({ message: { ...answer(content) } });
  });

  it("leaves an answer without the phrases, and team workspaces, alone", async () => {
    useConversationStore.getState().setMessages("c1", [answer("Nothing to see.")]);
    await annotateCloudBackup("c1", "m1", "p1");
    expect(fake.calls.some((c) => c.cmd === "save_message")).toBe(false);
    useConversationStore.getState().setMessages("c1", [answer("Saved on this device.")]);
    useOrgSessionStore.setState({ session: testSession() });
    await annotateCloudBackup("c1", "m1", "p1");
    expect(paths).toEqual(["/org/vault", "/org/files/status", "/org/files"]);
    expect(useConversationStore.getState().messages.c1[0].content).toBe("Saved on this device.");
  });
});
