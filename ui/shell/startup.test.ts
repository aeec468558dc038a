// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deviceStorage } from "../api/deviceStorage";
import { resetTransport, setTransport } from "../api/transport";
import type { Conversation, Project } from "../shared/types";
import { FakeTransport, settle, type Call } from "../test/fakeTransport";
import { resetActivatedOrg, type OrgSession } from "../shared/orgSession";
import { initialConversationState, useConversationStore } from "../shared/conversationStore";
import { initialProjectState, useProjectStore } from "../shared/projectStore";
import { initialSettingsState, useSettingsStore } from "../settings";
import { resetDatabaseLoad, runWorkspaceStartup } from "./startup";
import { LAST_PLACE_KEY } from "./lastPlace";

const project = (id: string, fields: Partial<Project> = {}): Project =>
  ({ id, name: id, type: "git_local", url: null, localPath: null, memoryPath: null, status: "ready", lastAnalyzedAt: null, createdAt: "t", orgId: "o", ...fields }) as Project;
const conversation = (id: string, projectId: string): Conversation => ({ id, projectId, title: "x", createdAt: "t", updatedAt: "t" });
const session = (fields: Partial<OrgSession> = {}) =>
  ({ orgId: "o", orgName: "O", role: "admin", segment: "school", audience: "business", userId: "u", userName: "U", userEmail: "u@o", branding: { productName: "Quenza", companyName: "O", assistantIntro: "" }, membersCanViewCompanyKb: false, ...fields }) as OrgSession;

let fake: FakeTransport;
let answers: Record<string, (call: Call) => unknown>;
const kb = project("kb1", { type: "kb", metadata: { isCompanyKb: true } });

beforeEach(async () => {
  resetDatabaseLoad();
  resetActivatedOrg();
  fake = new FakeTransport();
  answers = {
    list_projects: () => [kb, project("p2")],
    ensure_company_kb_workspace: () => ({ project: kb, conversationId: "c-kb" }),
    list_conversations: () => [],
    initialize_knowledge_base: () => new Promise(() => undefined),
    get_settings: () => ({ theme: "obsidian" }),
    detect_available_agents: () => ({}),
    list_available_models: () => [],
  };
  fake.respond = (call) => answers[call.cmd]?.(call) ?? null;
  setTransport(fake);
  deviceStorage.remove(LAST_PLACE_KEY);
  await deviceStorage.written();
  fake.calls.splice(0);
  useProjectStore.setState(initialProjectState);
  useConversationStore.setState(initialConversationState);
  useSettingsStore.setState(initialSettingsState);
});
afterEach(() => {
  resetTransport();
  vi.restoreAllMocks();
});

const cmds = () => fake.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:storage"));

describe("the last place", () => {
  const keep = (place: object) => deviceStorage.set(LAST_PLACE_KEY, JSON.stringify({ other: { projectId: "kb1", conversationId: null }, o: place }));

  it.each([
    ["project and conversation", { projectId: "p2", conversationId: "c2" }, ["p2", "c2"]],
    ["project whose conversation was deleted", { projectId: "p2", conversationId: "gone" }, ["p2", null]],
    ["project that was removed", { projectId: "gone", conversationId: "c2" }, ["kb1", "c-kb"]],
    ["unreadable value", "not json", ["kb1", "c-kb"]],
  ])("a stored %s reopens as it can, and the company sync leaves it", async (_name, place, want) => {
    if (typeof place === "string") deviceStorage.set(LAST_PLACE_KEY, place);
    else keep(place);
    let finish!: () => void;
    answers.initialize_knowledge_base = () => new Promise((r) => (finish = () => r({})));
    answers.list_conversations = ({ args }) => (args.projectId === "p2" ? [conversation("c2", "p2")] : []);
    await runWorkspaceStartup(session(), { cancelled: false });
    const now = () => [useProjectStore.getState().activeProjectId, useConversationStore.getState().activeConversationId];
    expect(now()).toEqual(want);
    finish();
    await settle(30);
    expect(now()).toEqual(want);
  });

  it("a project the user chose while the start-up ran stays chosen", async () => {
    keep({ projectId: "p2", conversationId: "c2" });
    let listed!: () => void;
    answers.list_conversations = ({ args }) =>
      args.projectId === "p2" ? new Promise((r) => (listed = () => r([conversation("c2", "p2")]))) : [];
    const run = runWorkspaceStartup(session(), { cancelled: false });
    await settle(30);
    useProjectStore.getState().setActiveProject("p3");
    listed();
    await run;
    expect(useProjectStore.getState().activeProjectId).toBe("p3");
  });
});

describe("workspace start-up", () => {
  it("without an organisation only loads the database and empties the projects", async () => {
    useProjectStore.setState({ projects: [project("old")] });
    await runWorkspaceStartup(session({ orgId: "" }), { cancelled: false });
    expect(cmds()).toEqual(["plugin:sql|load"]);
    expect(fake.calls[0].args).toEqual({ db: "sqlite:quenza.db" });
    expect(useProjectStore.getState().projects).toEqual([]);
  });

  it("opens the company knowledge project and a local conversation named for the kind", async () => {
    await runWorkspaceStartup(session(), { cancelled: false });
    expect(useProjectStore.getState().activeProjectId).toBe("kb1");
    const s = useConversationStore.getState();
    expect([s.activeConversationId, s.conversations.map((c) => [c.id, c.projectId, c.title])]).toEqual([
      "c-kb",
      [["c-kb", "kb1", "Ask School Knowledge"]],
    ]);
    expect(cmds().slice(0, 3)).toEqual(["plugin:sql|load", "set_active_org", "list_projects"]);
    expect(cmds()).toContain("get_settings");
    expect(fake.calls.find((c) => c.cmd === "set_active_org")?.args).toEqual({ orgId: "o", segment: "school", userId: "u", role: "admin" });
  });

  it("a null workspace makes the newest project active; the continuation opens the company conversation only when none is active", async () => {
    answers.ensure_company_kb_workspace = () => null;
    let finish!: () => void;
    answers.initialize_knowledge_base = () => new Promise((r) => (finish = () => r({})));
    answers.list_conversations = ({ args }) => (args.projectId === "kb1" ? [conversation("c-first", "kb1")] : []);
    await runWorkspaceStartup(session(), { cancelled: false });
    expect([useProjectStore.getState().activeProjectId, useConversationStore.getState().activeConversationId]).toEqual(["kb1", null]);
    finish();
    await settle(30);
    expect(useConversationStore.getState().activeConversationId).toBe("c-first");

    // With a conversation already open the continuation leaves it alone.
    useConversationStore.setState({ activeConversationId: "mine" });
    await runWorkspaceStartup(session(), { cancelled: false });
    useConversationStore.setState({ activeConversationId: "mine" });
    finish();
    await settle(30);
    expect(useConversationStore.getState().activeConversationId).toBe("mine");
  });

  it("a project added while the start-up lists projects stays listed, and the continuation leaves the project chosen meanwhile", async () => {
    answers.ensure_company_kb_workspace = () => null;
    let finish!: () => void;
    answers.initialize_knowledge_base = () => new Promise((r) => (finish = () => r({})));
    await runWorkspaceStartup(session(), { cancelled: false });
    expect(useProjectStore.getState().activeProjectId).toBe("kb1");

    // The continuation's listing was read before the user's project existed.
    let listed!: () => void;
    answers.list_projects = () => new Promise((r) => (listed = () => r([kb, project("p2")])));
    finish();
    await settle(10);
    useProjectStore.getState().addProject(project("mine"));
    useProjectStore.getState().setActiveProject("mine");
    listed();
    await settle(30);
    const s = useProjectStore.getState();
    expect([s.activeProjectId, s.projects.map((p) => p.id)]).toEqual(["mine", ["mine", "kb1", "p2"]]);
    expect(useConversationStore.getState().activeConversationId).toBeNull();
    expect(cmds()).not.toContain("create_conversation");
  });

  it("logs a failed workspace setup as a warning and still activates the newest project", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    answers.ensure_company_kb_workspace = () => {
      throw "Command ensure_company_kb_workspace not found";
    };
    answers.list_projects = () => [project("p9"), project("p8")];
    await runWorkspaceStartup(session(), { cancelled: false });
    expect(warn).toHaveBeenCalledWith("Shared knowledge workspace setup failed:", "Command ensure_company_kb_workspace not found");
    expect(useProjectStore.getState().activeProjectId).toBe("p9");
  });

  it("a failing project list ends the run with an error and keeps what was stored", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    useProjectStore.setState({ projects: [project("kept")] });
    answers.list_projects = () => {
      throw "database is locked";
    };
    await runWorkspaceStartup(session(), { cancelled: false });
    expect(error).toHaveBeenCalledWith("Failed to initialize:", "database is locked");
    expect(useProjectStore.getState().projects.map((p) => p.id)).toEqual(["kept"]);
  });

  it("a superseded run writes nothing after its next checkpoint", async () => {
    let release!: () => void;
    answers.set_active_org = () => new Promise((r) => (release = () => r(null)));
    const run = { cancelled: false };
    const pending = runWorkspaceStartup(session(), run);
    await settle(10);
    run.cancelled = true;
    release();
    await pending;
    expect(cmds()).toEqual(["plugin:sql|load", "set_active_org"]);
    expect(useProjectStore.getState().projects).toEqual([]);
  });

  it("logs a failed database load as a warning and goes on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    answers["plugin:sql|load"] = () => {
      throw "unable to open database file";
    };
    await runWorkspaceStartup(session(), { cancelled: false });
    expect(warn).toHaveBeenCalledWith("initDb failed (non-fatal):", "unable to open database file");
    expect(useProjectStore.getState().activeProjectId).toBe("kb1");
  });
});
