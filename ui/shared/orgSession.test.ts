import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deviceStorage } from "../api/deviceStorage";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle, type Call } from "../test/fakeTransport";
import { initialProjectState, useProjectStore } from "./projectStore";
import { initialConversationState, useConversationStore } from "./conversationStore";
import { CP_TOKEN_KEY, CP_URL_KEY } from "./controlPlane";
import { initialOrgSessionState, loadOrgSession, saveOrgSession, SESSION_KEY, useOrgSessionStore, type OrgSession } from "./orgSession";
import { isCompanyKnowledgeVisible, isMemberView, resolveAudience, resolveWorkspaceKind, workspaceWording } from "./workspace";

let fake: FakeTransport;
let meAnswer: () => Promise<Response>;
let logoutAnswer: (init: RequestInit) => Promise<Response>;
let sent: Array<{ url: string; init: RequestInit; tokenStored: string | null }>;
const store = () => useOrgSessionStore.getState();
const commands = () => fake.calls.filter((c) => !c.cmd.startsWith("plugin:storage"));
const saved = () =>
  Object.fromEntries(fake.calls.filter((c) => c.cmd === "save_setting").map((c) => [c.args.key, c.args.value]));

const session = (fields: Partial<OrgSession> = {}): OrgSession => ({
  orgId: "org-1",
  orgName: "Acme",
  role: "admin",
  segment: "smb",
  audience: "business",
  userId: "user-1",
  userName: "Ann",
  userEmail: "ann@acme.test",
  branding: { productName: "Quenza", companyName: "Acme", assistantIntro: "I'm your AI teammate for Acme." },
  membersCanViewCompanyKb: false,
  ...fields,
});

beforeEach(() => {
  fake = new FakeTransport();
  fake.respond = ({ cmd }: Call) => (cmd === "list_projects" ? [{ id: "p1", name: "P", metadata: { isCompanyKb: true } }] : null);
  setTransport(fake);
  for (const key of [SESSION_KEY, CP_TOKEN_KEY, CP_URL_KEY]) deviceStorage.remove(key);
  fake.calls = [];
  useOrgSessionStore.setState(initialOrgSessionState);
  useProjectStore.setState(initialProjectState);
  useConversationStore.setState(initialConversationState);
  meAnswer = async () => new Response("{}", { status: 200 });
  logoutAnswer = async () => new Response('{"ok":true}', { status: 200 });
  sent = [];
  vi.stubGlobal("fetch", (url: string, init: RequestInit = {}) => {
    sent.push({ url, init, tokenStored: deviceStorage.get(CP_TOKEN_KEY) });
    return url.endsWith("/auth/logout") ? logoutAnswer(init) : meAnswer();
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  resetTransport();
});

describe("stored sessions", () => {
  it.each([
    ["SMB with business", { segment: "SMB", audience: "business" }, "smb", "business"],
    ["SMB without audience", { segment: "SMB", audience: undefined }, "it", "tech"],
    ["school with tech", { segment: "school", audience: "tech" }, "school", "tech"],
    ["personal with tech", { segment: "personal", audience: "tech" }, "personal", "business"],
    ["it with business", { segment: "it", audience: "business" }, "it", "tech"],
  ])("%s", (_n, fields, segment, audience) => {
    deviceStorage.set(SESSION_KEY, JSON.stringify(session(fields as Partial<OrgSession>)));
    expect([loadOrgSession()?.segment, loadOrgSession()?.audience]).toEqual([segment, audience]);
  });

  it("counts text that is no JSON object as signed out and keeps unknown members", () => {
    for (const text of ["{nope", "[1]", "null", '"x"']) {
      deviceStorage.set(SESSION_KEY, text);
      expect(loadOrgSession()).toBeNull();
    }
    saveOrgSession({ ...session(), plan: { tier: "pro" } });
    expect(loadOrgSession()?.plan).toEqual({ tier: "pro" });
  });
});

describe("login", () => {
  it.each([
    ["personal", "Personal", "I'm your personal knowledge assistant \u2014 I help with notes and documents you add, for any topic or industry."],
    ["smb", "Your workspace", "I'm your AI teammate for Your workspace."],
  ])("names an empty %s company", async (segment, orgName, intro) => {
    await store().login({ email: "a@b.test", segment, companyName: "  " });
    expect([store().session?.orgName, store().session?.branding.assistantIntro]).toEqual([orgName, intro]);
  });

  it("makes local ids from an e-mail without @, stores, activates and mirrors", async () => {
    await store().login({ email: " Solo.User ", segment: "school" });
    const s = store().session!;
    expect([s.orgId, s.userId, s.userName, s.userEmail, s.audience]).toEqual(["org-local", "user-solo.user", "Solo.User", "solo.user", "business"]);
    expect(JSON.parse(deviceStorage.get(SESSION_KEY)!).orgId).toBe("org-local");
    expect(commands().find((c) => c.cmd === "set_active_org")?.args).toEqual({ orgId: "org-local", segment: "school", userId: "user-solo.user", role: null });
    expect(saved()).toMatchObject({ org_company_name: "Your workspace", web_search_enabled: "true" });
    expect(useProjectStore.getState().projects.map((p) => p.id)).toEqual(["p1"]);
  });
});

describe("hydrate, refresh and logout", () => {
  it("without a session calls nothing", async () => {
    await store().hydrate();
    expect([store().hydrated, store().session, commands()]).toEqual([true, null, []]);
  });

  it("re-reads the kind and the visibility from /me", async () => {
    saveOrgSession(session({ segment: "smb" }));
    deviceStorage.set(CP_TOKEN_KEY, "tok");
    meAnswer = async () => new Response(JSON.stringify({ org: { segment: "school", membersCanViewCompanyKb: true } }));
    await store().hydrate();
    expect([store().session?.segment, store().session?.audience, store().session?.membersCanViewCompanyKb]).toEqual(["school", "business", true]);
    expect(JSON.parse(deviceStorage.get(SESSION_KEY)!).segment).toBe("school");
    expect(commands().filter((c) => c.cmd === "set_active_org").map((c) => c.args.segment)).toEqual(["smb", "school"]);
  });

  it("a branding change made while the refresh is held survives it; a logout stays signed out", async () => {
    saveOrgSession(session());
    deviceStorage.set(CP_TOKEN_KEY, "tok");
    let release!: () => void;
    meAnswer = () => new Promise((r) => (release = () => r(new Response('{"membersCanViewCompanyKb":true}'))));
    const refresh = store().hydrate();
    await settle(20);
    store().setBranding({ companyName: "Beta" });
    release();
    await refresh;
    expect([store().session?.branding.companyName, store().session?.membersCanViewCompanyKb]).toEqual(["Beta", true]);

    const second = store().hydrate();
    await settle(20);
    await store().logout();
    release();
    await second;
    expect([store().session, deviceStorage.get(SESSION_KEY)]).toEqual([null, null]);
  });

  it("logout removes session and token, disables web search, clears the organisation and both stores", async () => {
    saveOrgSession(session());
    deviceStorage.set(CP_TOKEN_KEY, "tok");
    useProjectStore.setState({ projects: [{ id: "p" } as never], activeProjectId: "p" });
    useConversationStore.setState({ conversations: [{ id: "c" } as never], activeConversationId: "c" });
    await store().hydrate();
    fake.calls = [];
    await store().logout();
    expect([deviceStorage.get(SESSION_KEY), deviceStorage.get(CP_TOKEN_KEY)]).toEqual([null, null]);
    expect(commands().map((c) => c.cmd)).toEqual(["clear_active_org", "save_setting"]);
    expect(saved()).toEqual({ web_search_enabled: "false" });
    expect([useProjectStore.getState().projects, useProjectStore.getState().activeProjectId]).toEqual([[], null]);
    expect([useConversationStore.getState().conversations, useConversationStore.getState().activeConversationId]).toEqual([[], null]);
  });
});

describe("sign-out at the control plane", () => {
  const signedIn = async () => {
    saveOrgSession(session());
    deviceStorage.set(CP_URL_KEY, "http://127.0.0.1:8790");
    deviceStorage.set(CP_TOKEN_KEY, "tok");
    await store().hydrate();
    await settle(20);
    sent = [];
    fake.calls = [];
  };
  const signedOut = () => {
    expect([store().session, deviceStorage.get(SESSION_KEY), deviceStorage.get(CP_TOKEN_KEY)]).toEqual([null, null, null]);
    expect(commands().map((c) => c.cmd)).toEqual(["clear_active_org", "save_setting"]);
  };

  it("revokes the token at the service before dropping it here", async () => {
    await signedIn();
    await store().logout();
    expect(sent.map((r) => [r.url, r.init.method, new Headers(r.init.headers).get("Authorization"), r.tokenStored])).toEqual([
      ["http://127.0.0.1:8790/auth/logout", "POST", "Bearer tok", "tok"],
    ]);
    signedOut();
  });

  it.each([
    ["the service cannot be reached", () => Promise.reject(new TypeError("Failed to fetch"))],
    ["the service answers 500", async () => new Response("oops", { status: 500 })],
    ["the token is already unknown", async () => new Response('{"error":"Not signed in"}', { status: 401 })],
  ])("signs out here all the same when %s", async (_name, answer) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await signedIn();
    logoutAnswer = answer;
    await store().logout();
    expect(sent.map((r) => r.url)).toEqual(["http://127.0.0.1:8790/auth/logout"]);
    signedOut();
  });

  it("waits at most 2.5 s for a service that does not answer", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await signedIn();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      logoutAnswer = (init) =>
        new Promise((_, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))));
      const out = store().logout();
      await vi.advanceTimersByTimeAsync(2499);
      expect(store().session).not.toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      await out;
    } finally {
      vi.useRealTimers();
    }
    signedOut();
  });

  it("a local session without a token sends nothing", async () => {
    saveOrgSession(session());
    await store().hydrate();
    await settle(20);
    await store().logout();
    expect(sent).toEqual([]);
    expect(store().session).toBeNull();
  });
});

describe("branding", () => {
  it("only an admin changes it; a company name alone renews the intro; clearing it keeps the intro", async () => {
    useOrgSessionStore.setState({ session: session({ role: "teacher" }) });
    store().setBranding({ companyName: "X" });
    expect([store().session?.branding.companyName, commands()]).toEqual(["Acme", []]);

    useOrgSessionStore.setState({ session: session({ role: "admin" }) });
    store().setBranding({ companyName: "Acme" });
    expect(store().session?.branding.assistantIntro).toBe("I'm your AI teammate for Acme.");
    store().setBranding({ companyName: "" });
    await settle();
    expect(store().session?.branding.assistantIntro).toBe("I'm your AI teammate for Acme.");
    expect(saved()).toMatchObject({ org_company_name: "Your Company", org_assistant_intro: "I'm your AI teammate for Acme." });
  });
});

describe("workspace rules", () => {
  it("derives kind, audience, visibility and wording", () => {
    expect([resolveWorkspaceKind(null), resolveAudience(null), workspaceWording(null).workspace]).toEqual(["smb", "tech", "Company Knowledge"]);
    const member = session({ role: "member", segment: "school" });
    expect([isMemberView(member), isCompanyKnowledgeVisible(member), workspaceWording(member).assistantMode]).toEqual([true, false, "AI teaching assistant"]);
    expect(isCompanyKnowledgeVisible({ ...member, membersCanViewCompanyKb: true })).toBe(true);
    expect(isCompanyKnowledgeVisible(session({ segment: "personal" }))).toBe(false);
    expect(resolveWorkspaceKind(session({ segment: "x", audience: "tech" }))).toBe("it");
  });
});
