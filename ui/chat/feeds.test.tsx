// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { CP_TOKEN_KEY, CP_URL_KEY } from "../shared/controlPlane";
import { initialOrgSessionState, useOrgSessionStore } from "../shared/orgSession";
import type { Conversation } from "../shared/types";
import type { FeedMapConfirmEvent } from "./types";
import { deviceStorage } from "../api/deviceStorage";
import { resetTransport, setTransport } from "../api/transport";
import { answerDuplicateChoice, registerDuplicateOpener } from "../knowledge";
import { initialProjectState, useProjectStore } from "../shared/projectStore";
import { initialSettingsState, useSettingsStore } from "../settings";
import { FakeTransport, settle, until, type Call } from "../test/fakeTransport";
import { testProject, testSession } from "../test/session";
import { initialConversationState, useConversationStore } from "../shared/conversationStore";
import { FeedMapDialog } from "./FeedMapDialog";
import { cancelScope, confirmScope, feedFilesIntoKnowledge, linkKind, localFeedQuestion, promptLinks, SCOPE_CONFIRMED } from "./feeds";
import type { Message } from "../shared/message";
import { sendChatTurn } from "./sendChatTurn";
import { resetLiveTurn, TIMED_OUT } from "./turnLife";
import { initialTurnState, useTurnStore } from "./turnStore";

let fake: FakeTransport;
let answers: Record<string, (call: Call) => unknown>;

const cmds = () => fake.calls.map((c) => c.cmd);
const argsOf = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const saved = () => argsOf("save_message").map((a) => (a as { message: Message }).message);
const list = (id = "c1") => useConversationStore.getState().messages[id] ?? [];
const answer = () => list().at(-1)!;
const turn = () => useTurnStore.getState();

const started = (cmd: string, n = 1) => until(() => cmds().filter((c) => c === cmd).length >= n, cmd);

const conversation = (id: string, title: string, projectId = "p9"): Conversation => ({ id, projectId, title, createdAt: "", updatedAt: "" });

const SCOPE: FeedMapConfirmEvent = {
  needsConfirm: true,
  sourceUrl: "https://github.com/acme/app.git",
  sourceType: "git",
  sourceSlug: "app",
  proposedFolder: "projects/app-legacy",
  proposedScore: 70,
  candidates: [
    { folder: "projects/app-legacy", slug: "app-legacy", projectId: "p-legacy", projectName: "app legacy", score: 70 },
    { folder: "company/apps", slug: "apps", projectId: null, projectName: null, score: 62 },
  ],
  createNewFolder: "projects/app",
};

beforeEach(() => {
  fake = new FakeTransport();
  answers = {
    detect_feed_intent: () => true,
    list_projects: () => [testProject("p1"), testProject("p9", { name: "app" })],
    list_conversations: () => [],
    check_knowledge_duplicates: () => [],
  };
  fake.respond = (call) => (answers[call.cmd] ? answers[call.cmd](call) : null);
  setTransport(fake);
  resetLiveTurn();
  useConversationStore.setState({
    ...initialConversationState,
    conversations: [conversation("c1", "Release plan", "p1")],
    activeConversationId: "c1",
    messages: { c1: [] },
  });
  useProjectStore.setState({ ...initialProjectState, activeProjectId: "p1" });
  useSettingsStore.setState({ ...initialSettingsState });
  useTurnStore.setState({ ...initialTurnState });
  useOrgSessionStore.setState({ ...initialOrgSessionState, session: testSession({ segment: "smb", audience: "business" }), hydrated: true });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  resetTransport();
});

describe("linkKind", () => {
  it.each([
    ["(see https://github.com/acme/app.git).", "git", ["https://github.com/acme/app.git"]],
    ["feed https://acme.atlassian.net/wiki/spaces/ENG/pages/1/Runbook", "confluence", ["https://acme.atlassian.net/wiki/spaces/ENG/pages/1/Runbook"]],
    ["read https://example.org/doc", "none", ["https://example.org/doc"]],
    ["https://example.org/doc then HTTPS://Wiki.Confluence.Acme.test/x, and https://gitlab.com/a/b!", "confluence", [
      "https://example.org/doc",
      "HTTPS://Wiki.Confluence.Acme.test/x",
      "https://gitlab.com/a/b",
    ]],
    ['"https://bitbucket.org/team/repo"?', "git", ["https://bitbucket.org/team/repo"]],
    ["no link, only github.com", "none", []],
  ])("%s", (prompt, kind, links) => {
    expect(linkKind(prompt)).toBe(kind);
    expect(promptLinks(prompt)).toEqual(links);
  });
});

describe("link feed", () => {
  it("signed out: the sign-in text is the saved answer and nothing is fed", async () => {
    useOrgSessionStore.setState({ session: null });
    await expect(sendChatTurn("feed https://github.com/acme/app.git")).resolves.toBe("Sign in to feed knowledge sources.");
    expect(saved().map((m) => [m.role, m.content])).toEqual([
      ["user", "feed https://github.com/acme/app.git"],
      ["assistant", "Sign in to feed knowledge sources."],
    ]);
    expect(cmds()).not.toContain("feed_knowledge_source");
    expect(useConversationStore.getState().isStreaming).toBe(false);
  });

  it.each([
    ["an Ask conversation", [conversation("k1", "General"), conversation("k2", "ASK the app")], "k2", ["k1", "k2"]],
    ["a new one", [], "k-new", ["k-new"]],
  ])("shows the steps in italics until the first chunk, then copies the exchange into %s of the fed project", async (_name, listed, target, order) => {
    answers.list_conversations = () => listed;
    answers.create_conversation = ({ args }) => conversation("k-new", String(args.title));
    const send = sendChatTurn("feed https://github.com/acme/app.git please");
    await started("feed_knowledge_source");
    expect(argsOf("feed_knowledge_source")[0]).toEqual({ conversationId: "c1", prompt: "feed https://github.com/acme/app.git please", projectId: "p1" });
    expect(answer().content).toBe("_Got the link — starting the knowledge feed…_");
    fake.emit("agent-step-c1", { step: "analyze", message: "  ", progress: 3, total: 5 });
    expect(answer().content).toBe("_Working on the knowledge feed…_");
    expect(turn().feedStatus).toBe("Working on the knowledge feed…");
    expect(turn().step).toEqual({ step: "analyze", message: "Working on the knowledge feed…", progress: 3, total: 5 });
    fake.emit("agent-project-c1", { projectId: "p9", projectName: "app" });
    fake.emit("agent-step-c1", { step: "done", message: "Finished", progress: 5, total: 5 });
    expect(answer().content).toBe("_Working on the knowledge feed…_");
    fake.emit("claude-chunk-c1", "## Knowledge feed complete");
    fake.emit("claude-chunk-c1", "\n\nDone.");
    expect(answer().content).toBe("## Knowledge feed complete\n\nDone.");
    fake.emit("claude-done-c1", null);
    await expect(send).resolves.toBe("## Knowledge feed complete\n\nDone.");

    expect(useProjectStore.getState().activeProjectId).toBe("p9");
    expect(useConversationStore.getState().activeConversationId).toBe(target);
    expect(useConversationStore.getState().conversations.map((c) => c.id)).toEqual(order);
    if (target === "k-new") expect(argsOf("create_conversation")).toEqual([{ projectId: "p9", title: "Ask app" }]);
    const copies = saved().filter((m) => m.conversationId === target);
    expect(copies.map((m) => [m.role, m.content])).toEqual([
      ["user", "feed https://github.com/acme/app.git please"],
      ["assistant", "## Knowledge feed complete\n\nDone."],
    ]);
    expect(Date.parse(copies[1].createdAt)).toBeGreaterThan(Date.parse(copies[0].createdAt));
    expect(turn().feedStatus).toBeNull();
    expect(fake.listening()).toEqual([]);
  });

  it("a failed switch step is logged and skips the rest", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    answers.list_conversations = () => {
      throw "database is locked";
    };
    const send = sendChatTurn("feed https://github.com/acme/app.git");
    await started("feed_knowledge_source");
    fake.emit("agent-project-c1", { projectId: "p9", projectName: "app" });
    fake.emit("claude-chunk-c1", "Fed.");
    fake.emit("claude-done-c1", null);
    await expect(send).resolves.toBe("Fed.");
    expect(error).toHaveBeenCalledWith("Failed to list the fed project's conversations:", "database is locked");
    expect(useConversationStore.getState().activeConversationId).toBe("c1");
    expect(saved()).toHaveLength(2);
  });

  it("a scope question restarts the time-out at ten minutes and opens the dialog", async () => {
    vi.useFakeTimers();
    const send = sendChatTurn("feed https://github.com/acme/app.git").catch((e) => `rejected: ${e}`);
    await started("feed_knowledge_source");
    await vi.advanceTimersByTimeAsync(170_000);
    fake.emit("feed-map-confirm-c1", SCOPE);
    expect(turn().scope).toEqual({ conversationId: "c1", event: SCOPE });
    expect(turn().scopeBusy).toBe(false);
    expect(turn().step).toEqual({ step: "confirm", message: "Need you to confirm the knowledge scope — then I’ll continue.", progress: 2, total: 5 });
    await vi.advanceTimersByTimeAsync(599_999);
    expect(useConversationStore.getState().isStreaming).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(await send).toBe(`rejected: ${TIMED_OUT}`);
    expect(turn().scope).toBeNull();
    expect(fake.listening()).toEqual([]);
  });

  it("narrates while Talk is active: each step once, never over a playing one, the confirmation once", async () => {
    const held: Array<() => void> = [];
    answers.speak_text = () => new Promise((resolve) => held.push(() => resolve(null)));
    const spoken = () => argsOf("speak_text").map((a) => a.text);
    // Ends the narration that plays.
    const play = async () => {
      await until(() => held.length > 0, "a narration");
      held.shift()!();
      await settle(20);
    };
    turn().setTalkActive(true);
    void sendChatTurn("feed https://github.com/acme/app.git");
    await started("feed_knowledge_source");
    expect(spoken()).toEqual(["Got the link — starting the knowledge feed…"]);
    expect(argsOf("speak_text")[0]).toMatchObject({ engine: "os" });
    fake.emit("agent-step-c1", { step: "map", message: "Mapping", progress: 1, total: 5 });
    await play();
    fake.emit("agent-step-c1", { step: "detect", message: "Got it again", progress: 1, total: 5 });
    fake.emit("agent-step-c1", { step: "analyze", message: "Analyzing", progress: 3, total: 5 });
    fake.emit("agent-step-c1", { step: "ingest", message: "Ingesting", progress: 4, total: 5 });
    await play();
    fake.emit("agent-step-c1", { step: "analyze", message: "Analyzing more", progress: 3, total: 5 });
    fake.emit("agent-step-c1", { step: "reading", message: "Not a feed step", progress: 3, total: 5 });
    fake.emit("agent-step-c1", { step: "ingest", message: "Ingesting again", progress: 4, total: 5 });
    await play();
    turn().setTalkActive(false);
    fake.emit("agent-step-c1", { step: "publish", message: "Publishing", progress: 4, total: 5 });
    expect(spoken()).toEqual(["Got the link — starting the knowledge feed…", "Analyzing", "Ingesting again"]);

    turn().setTalkActive(true);
    fake.emit("feed-map-confirm-c1", SCOPE);
    await play();
    await confirmScope(null);
    await confirmScope(SCOPE.candidates[0]);
    expect(spoken().slice(3)).toEqual(["Need you to confirm the knowledge scope — then I’ll continue.", SCOPE_CONFIRMED]);
  });

  it("a refused confirm leaves the dialog open for another choice", async () => {
    answers.confirm_feed_map = () => {
      throw "Pick an existing scope or create a new one.";
    };
    void sendChatTurn("feed https://github.com/acme/app.git");
    await started("feed_knowledge_source");
    fake.emit("feed-map-confirm-c1", SCOPE);
    await confirmScope(SCOPE.candidates[1]);
    expect(argsOf("confirm_feed_map")).toEqual([
      { conversationId: "c1", sourceUrl: SCOPE.sourceUrl, choiceFolder: "company/apps", choiceProjectId: null, createNew: false },
    ]);
    expect(turn().scope?.event).toBe(SCOPE);
    expect(turn().scopeBusy).toBe(false);
    expect(turn().step).toEqual({ step: "error", message: "Pick an existing scope or create a new one.", progress: 0, total: 1 });
    expect(turn().feedStatus).toBeNull();
  });

  it("a refused cancel frees the view; the next prompt drops the old turn's events before listening", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    answers.cancel_feed_map = () => {
      throw "bridge closed";
    };
    const first = sendChatTurn("feed https://github.com/acme/app.git");
    await started("feed_knowledge_source");
    fake.emit("feed-map-confirm-c1", SCOPE);
    await cancelScope();
    expect(warn).toHaveBeenCalledWith("Failed to cancel the feed's scope question:", "bridge closed");
    expect(turn().scope).toBeNull();
    expect(turn().step).toBeNull();
    expect(useConversationStore.getState().isStreaming).toBe(false);
    expect(fake.listening()).toHaveLength(6);

    answers.detect_feed_intent = () => false;
    const mark = fake.log.length;
    const second = sendChatTurn("What changed?");
    await expect(first).resolves.toBe("");
    await started("chat_with_claude");
    const after = fake.log.slice(mark).filter((l) => l.kind !== "invoke");
    const firstListen = after.findIndex((l) => l.kind === "listen");
    expect(after.slice(0, firstListen).map((l) => l.kind)).toEqual(Array(6).fill("unlisten"));
    expect(after.slice(firstListen).some((l) => l.kind === "unlisten")).toBe(false);
    fake.emit("claude-chunk-c1", "Nothing.");
    fake.emit("claude-done-c1", null);
    await expect(second).resolves.toBe("Nothing.");
  });

  it("a cancelled scope ends with the back end's text, saved", async () => {
    answers.cancel_feed_map = () => {
      fake.emit("claude-chunk-c1", "Feed cancelled — no knowledge scope was changed. Paste the URL again anytime.");
      fake.emit("claude-done-c1", null);
      return null;
    };
    const send = sendChatTurn("feed https://github.com/acme/app.git");
    await started("feed_knowledge_source");
    fake.emit("feed-map-confirm-c1", SCOPE);
    expect(answer().content).toBe("_Need you to confirm the knowledge scope — then I’ll continue._");
    await cancelScope();
    await expect(send).resolves.toBe("Feed cancelled — no knowledge scope was changed. Paste the URL again anytime.");
    expect(saved().at(-1)?.content).toBe("Feed cancelled — no knowledge scope was changed. Paste the URL again anytime.");
    expect(turn().scope).toBeNull();
  });
});

describe("FeedMapDialog", () => {
  const open = (event: FeedMapConfirmEvent) => act(() => turn().setScope({ conversationId: "c1", event }));

  it("shows the source and the scopes, confirms the chosen one and stays busy until the turn ends", async () => {
    let release: () => void = () => {};
    answers.confirm_feed_map = () => new Promise((resolve) => (release = () => resolve(null)));
    render(<FeedMapDialog />);
    expect(screen.queryByTestId("feed-map-dialog")).toBeNull();
    open(SCOPE);
    expect(screen.getByText("Confirm knowledge scope")).toBeTruthy();
    expect(screen.getByText("Map this git source before analyzing")).toBeTruthy();
    expect(screen.getByTestId("feed-map-source").textContent).toBe(
      "Sourcehttps://github.com/acme/app.gitDetected as app · best match score 70",
    );
    expect(screen.getByText("Existing scopes")).toBeTruthy();
    const rows = screen.getAllByTestId("feed-map-candidate");
    expect(rows.map((r) => r.textContent)).toEqual(["app legacyprojects/app-legacy70", "appscompany/apps62"]);
    expect(rows[0].getAttribute("aria-checked")).toBe("true");
    expect(screen.getByTestId("feed-map-create-new").textContent).toBe("Create new scopeprojects/app");

    fireEvent.click(screen.getByText("Confirm & continue"));
    await act(() => settle(5));
    expect(argsOf("confirm_feed_map")[0]).toMatchObject({ choiceFolder: "projects/app-legacy", choiceProjectId: "p-legacy", createNew: false });
    expect(screen.getByText("Continuing…")).toBeTruthy();
    expect(screen.getAllByRole("button").every((b) => (b as HTMLButtonElement).disabled || b.getAttribute("aria-label") === "Close")).toBe(true);
    fireEvent.click(screen.getByLabelText("Close"));
    await act(async () => {
      release();
      await settle(5);
    });
    expect(cmds()).not.toContain("cancel_feed_map");
    expect(screen.getByText("Continuing…")).toBeTruthy();
    expect(turn().step).toEqual({ step: "map", message: SCOPE_CONFIRMED, progress: 2, total: 5 });
    expect(turn().feedStatus).toBe(SCOPE_CONFIRMED);
  });

  it("without candidates creates a new scope; the backdrop cancels", async () => {
    render(<FeedMapDialog />);
    open({ ...SCOPE, candidates: [], proposedScore: 0 });
    expect(screen.queryByText("Existing scopes")).toBeNull();
    expect(screen.getByTestId("feed-map-source").textContent).toBe("Sourcehttps://github.com/acme/app.gitDetected as app");
    expect(screen.getByTestId("feed-map-create-new").getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByText("Confirm & continue"));
    await act(() => settle(5));
    expect(argsOf("confirm_feed_map")[0]).toMatchObject({ choiceFolder: null, choiceProjectId: null, createNew: true });

    act(() => turn().setScope(null));
    open(SCOPE);
    fireEvent.click(screen.getByTestId("feed-map-create-new"));
    fireEvent.click(screen.getByLabelText("Close"));
    await act(() => settle(5));
    expect(argsOf("cancel_feed_map")).toEqual([{ conversationId: "c1" }]);
  });
});

describe("feedFilesIntoKnowledge", () => {
  it.each([
    ["see these", true, "see these\n\n[Shared: a.pdf, b.md]"],
    ["  see these ", false, "see these\n\n[Feed files: a.pdf, b.md]"],
    [undefined, true, "Shared: a.pdf, b.md"],
    ["  ", false, "Feed into knowledge: a.pdf, b.md"],
  ])("note %j, team %s", (note, team, text) => {
    expect(localFeedQuestion("a.pdf, b.md", note, team)).toBe(text);
  });

  it("signed out: the two messages are saved and nothing is fed", async () => {
    useOrgSessionStore.setState({ session: null });
    await feedFilesIntoKnowledge(["/home/ann/docs/a.pdf"]);
    expect(saved().map((m) => [m.role, m.content])).toEqual([
      ["user", "Feed into knowledge: a.pdf"],
      ["assistant", "Sign in to feed knowledge sources."],
    ]);
    expect(cmds()).toEqual(["save_message", "save_message"]);
  });

  it("all duplicates cancelled: no message at all", async () => {
    answers.check_knowledge_duplicates = () => [{ sourcePath: "/d/a.pdf", sourceName: "a.pdf", existingNames: ["a.md"] }];
    const stop = registerDuplicateOpener((dups) => {
      if (dups.length > 0) queueMicrotask(() => answerDuplicateChoice("cancel"));
    });
    try {
      await feedFilesIntoKnowledge(["/d/a.pdf"], "see these");
    } finally {
      stop();
    }
    expect(list()).toEqual([]);
    expect(cmds()).toEqual(["check_knowledge_duplicates"]);
  });

  it("a refused duplicate check keeps both; the answer is saved with its model label", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    answers.check_knowledge_duplicates = () => {
      throw "memory folder missing";
    };
    const feed = feedFilesIntoKnowledge(["/d/a.pdf", "C:\\docs\\b.md"], "see these");
    await started("feed_local_files");
    expect(warn).toHaveBeenCalled();
    expect(argsOf("feed_local_files")[0]).toEqual({
      conversationId: "c1",
      projectId: "p1",
      paths: ["/d/a.pdf", "C:\\docs\\b.md"],
      note: "see these",
      onDuplicate: "keepBoth",
    });
    expect(turn().step).toEqual({ step: "detect", message: "Taking a look…", progress: 0, total: 4 });
    expect(useConversationStore.getState().isStreaming).toBe(true);
    fake.emit("agent-step-c1", { step: "ingest", message: "Importing 2 files", progress: 2, total: 4 });
    expect(turn().step?.message).toBe("Importing 2 files");
    fake.emit("chat-model-c1", { label: "Claude (CLI)", id: "claude", provider: "cli" });
    fake.emit("claude-chunk-c1", "They cover ");
    fake.emit("claude-chunk-c1", "the release.");
    fake.emit("claude-done-c1", null);
    await feed;
    await until(() => saved().length === 2, "answer saved");
    expect(saved().map((m) => [m.role, m.content, m.modelLabel])).toEqual([
      ["user", "see these\n\n[Shared: a.pdf, b.md]", undefined],
      ["assistant", "They cover the release.", "Claude (CLI)"],
    ]);
    expect(useConversationStore.getState().isStreaming).toBe(false);
    expect(turn().step).toBeNull();
    expect(fake.listening()).toEqual([]);
  });

  it.each([
    ["an error event", (f: FakeTransport) => f.emit("claude-error-c1", "Selected project not found."), "Selected project not found."],
    ["a rejected call", null, "No files selected. Drop or attach markdown / PDF files to feed."],
  ])("%s appends the error sentence and saves no answer", async (_name, fail, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    if (!fail) {
      answers.feed_local_files = () => {
        throw text;
      };
    }
    const feed = feedFilesIntoKnowledge(["/d/a.pdf"]);
    await started("feed_local_files");
    if (fail) {
      await until(() => fake.listening().length === 6, "listening");
      fake.emit("claude-chunk-c1", "Half");
      fail(fake);
    }
    await feed;
    expect(answer().content).toBe(fail ? `Half\n\nSorry, I hit an error: ${text}` : `Sorry, I hit an error: ${text}`);
    expect(saved().map((m) => m.role)).toEqual(["user"]);
    expect(useConversationStore.getState().isStreaming).toBe(false);
    expect(fake.listening()).toEqual([]);
  });

  it("times out after 180 s: the answer says so, nothing more is saved, every event is dropped", async () => {
    vi.useFakeTimers();
    useOrgSessionStore.setState({ session: testSession({ segment: "personal" }) });
    const feed = feedFilesIntoKnowledge(["/d/a.pdf"]);
    await started("feed_local_files");
    expect(turn().step?.message).toBe("Feeding local files...");
    expect(fake.listening()).toHaveLength(6);
    await vi.advanceTimersByTimeAsync(179_999);
    expect(useConversationStore.getState().isStreaming).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await feed;
    expect(answer()).toMatchObject({ content: TIMED_OUT, streaming: false });
    expect(saved().map((m) => m.content)).toEqual(["Feed into knowledge: a.pdf"]);
    expect(useConversationStore.getState().isStreaming).toBe(false);
    expect(fake.listening()).toEqual([]);
  });

  it("does nothing without a project or while a turn runs", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    useConversationStore.setState({ isStreaming: true });
    await feedFilesIntoKnowledge(["/d/a.pdf"]);
    useProjectStore.setState({ activeProjectId: null });
    useConversationStore.setState({ isStreaming: false });
    await feedFilesIntoKnowledge(["/d/a.pdf"]);
    expect(fake.calls).toEqual([]);
  });
});

describe("the cloud backup after a feed", () => {
  const pending = "## Added\n\n- **Backup:** Saved on this device. Backing up to your secure cloud when signed in…";
  const backedUp = "## Added\n\n- **Backup:** Saved on this device and backed up 1 file(s) to your secure cloud.";
  beforeEach(() => {
    useOrgSessionStore.setState({ session: testSession({ segment: "personal", audience: "business" }) });
    deviceStorage.remove(CP_URL_KEY);
    deviceStorage.set(CP_TOKEN_KEY, "tok");
    answers.list_knowledge_files = () => [{ id: "f1", projectId: "p9", filename: "plan.md", filepath: "/m/plan.md" }];
    answers.read_knowledge_file = () => "# Plan";
    answers.list_journal_vault_assets = () => [];
    answers.list_conversations = () => [conversation("k1", "Ask app")];
    vi.stubGlobal("fetch", async (input: string) => {
      const path = new URL(input).pathname;
      const body = path === "/org/vault" ? { vault: { mode: "secured" } } : path === "/org/files/status" ? { configured: true } : { file: { id: "v1" } };
      return new Response(JSON.stringify(body), { status: 200 });
    });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    deviceStorage.remove(CP_TOKEN_KEY);
  });

  it("a link feed backs up first, so the fed project's copy carries the backup line", async () => {
    const send = sendChatTurn("feed https://github.com/acme/app.git");
    await started("feed_knowledge_source");
    fake.emit("agent-project-c1", { projectId: "p9", projectName: "app" });
    fake.emit("claude-chunk-c1", pending);
    fake.emit("claude-done-c1", null);
    await send;
    expect(saved().map((m) => [m.conversationId, m.role, m.content])).toEqual([
      ["c1", "user", "feed https://github.com/acme/app.git"],
      ["c1", "assistant", pending],
      ["c1", "assistant", backedUp],
      ["k1", "user", "feed https://github.com/acme/app.git"],
      ["k1", "assistant", backedUp],
    ]);
  });

  it("a local-file feed backs up after the answer is saved, keeping its time", async () => {
    await feedFilesIntoKnowledge(["/d/plan.md"]);
    await started("feed_local_files");
    fake.emit("agent-project-c1", { projectId: "p9", projectName: "app" });
    fake.emit("claude-chunk-c1", pending);
    fake.emit("claude-done-c1", null);
    await until(() => saved().length === 3, "the backup line saved");
    const [, first, again] = saved();
    expect([first.content, again.content]).toEqual([pending, backedUp]);
    expect(again.createdAt).toBe(first.createdAt);
    expect(answer().content).toBe(backedUp);
  });
});
