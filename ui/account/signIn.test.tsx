// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { deviceStorage } from "../api/deviceStorage";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport } from "../test/fakeTransport";
import { CP_TOKEN_KEY, CP_URL_KEY } from "../shared/controlPlane";
import { initialOrgSessionState, SESSION_KEY, useOrgSessionStore } from "../shared/orgSession";
import { SignIn } from "./SignIn";
import { PrivacyData } from "./PrivacyData";
import { applyAuthResult, documentReload, exportFileName, runGoogleSignIn, SERVER_CHOICE_KEY, type AuthResult, type Typed } from "./signIn";

type Route = (url: URL, init?: RequestInit) => Response | Promise<Response>;
let routes: Record<string, Route>;
let requests: Array<{ path: string; origin?: string; body: unknown }>;
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

beforeEach(() => {
  const fake = new FakeTransport();
  fake.respond = ({ cmd }) => (cmd === "list_projects" ? [] : null);
  setTransport(fake);
  for (const key of [SESSION_KEY, CP_TOKEN_KEY, CP_URL_KEY, SERVER_CHOICE_KEY]) deviceStorage.remove(key);
  useOrgSessionStore.setState(initialOrgSessionState);
  requests = [];
  routes = {};
  vi.stubGlobal("fetch", async (input: string, init?: RequestInit) => {
    const url = new URL(input);
    requests.push({ path: url.pathname, origin: url.origin, body: init?.body ? JSON.parse(String(init.body)) : undefined });
    const route = routes[url.pathname];
    if (!route) throw new TypeError("Failed to fetch");
    return route(url, init);
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  resetTransport();
});

const session = () => useOrgSessionStore.getState().session!;
const typed = (fields: Partial<Typed> = {}): Typed => ({ type: "school", name: "", orgName: "", ...fields });

describe("applyAuthResult", () => {
  const base: AuthResult = { token: "t1", role: "admin", user: { id: "u1", email: "a@x.test", segment: "it" }, org: { id: "o1", name: "Org One", segment: "smb" } };
  it.each([
    ["an unknown role takes the type's role", { ...base, role: "owner" }, { role: "teacher", segment: "smb" }],
    ["a segment that is no kind takes the type's", { ...base, org: { ...base.org, segment: "galaxy" } }, { segment: "school", audience: "business" }],
    ["the user's segment without an org's", { ...base, org: { id: "o1", name: "Org One" } }, { segment: "it", audience: "tech" }],
    ["display_name is used", { ...base, user: { ...base.user, display_name: "Dee" } }, { userName: "Dee" }],
    ["top-level false wins over the org's true", { ...base, membersCanViewCompanyKb: false, org: { ...base.org, membersCanViewCompanyKb: true } }, { membersCanViewCompanyKb: false }],
    ["the org's true without a top-level value", { ...base, org: { ...base.org, membersCanViewCompanyKb: true } }, { membersCanViewCompanyKb: true }],
  ])("%s", async (_name, result, want) => {
    await applyAuthResult(result as AuthResult, typed({ name: "Typed Name" }));
    expect(session()).toMatchObject({ orgId: "o1", userId: "u1", orgName: "Org One", ...want });
    expect(deviceStorage.get(CP_TOKEN_KEY)).toBe("t1");
  });
});

describe("Google sign-in", () => {
  beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    routes["/auth/google/start"] = () => json({ state: "s 1", url: "https://accounts.example/consent" });
  });

  it("ends with the expiry text when the poll answers 404", async () => {
    vi.useFakeTimers();
    routes["/auth/google/poll"] = (url) => {
      expect(url.search).toBe("?state=s%201");
      return json({ error: "gone" }, 404);
    };
    const run = runGoogleSignIn("personal", "", typed()).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(1200);
    expect(await run).toBe("Google sign-in expired");
  });

  it("times out after at most 100 polls of pending", async () => {
    vi.useFakeTimers();
    let polls = 0;
    routes["/auth/google/poll"] = () => {
      polls++;
      return json({ status: "pending" });
    };
    const run = runGoogleSignIn("personal", "", typed()).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(125_000);
    expect(await run).toBe("Google sign-in timed out — try again");
    expect(polls).toBeGreaterThan(90);
    expect(polls).toBeLessThanOrEqual(100);
    expect(requests.find((r) => r.path === "/auth/google/start")!.body).toEqual({ segment: "personal" });
  });
});

describe("SignIn", () => {
  it("waits for a pending server check and then signs in at the server", async () => {
    let answerHealth: (r: Response) => void = () => {};
    routes["/health"] = () => new Promise<Response>((resolve) => (answerHealth = resolve));
    routes["/auth/google/status-config"] = () => json({ enabled: false });
    routes["/auth/login"] = () => json({ token: "tok", role: "member", user: { id: "u9", email: "ann@acme.test", segment: "personal" } });
    render(<SignIn />);
    expect(screen.getByTestId("server-status").textContent).toBe("Checking This device (:8790)…");
    fireEvent.change(screen.getByPlaceholderText("you@company.com"), { target: { value: " ann@acme.test " } });
    fireEvent.change(screen.getByPlaceholderText("Your password"), { target: { value: "pass-word-1" } });
    fireEvent.submit(screen.getByTestId("sign-in-submit").closest("form")!);
    await act(async () => answerHealth(json({ ok: true })));
    await waitFor(() => expect(useOrgSessionStore.getState().session).not.toBeNull());
    expect(requests.find((r) => r.path === "/auth/login")!.body).toEqual({ email: "ann@acme.test", password: "pass-word-1" });
    expect(session()).toMatchObject({ userId: "u9", role: "member", segment: "personal" });
  });

  it("makes a local personal session when no server answers, and keeps typed text on errors", async () => {
    render(<SignIn />);
    await waitFor(() => expect(screen.getByTestId("server-status").textContent).toBe("This device (:8790) offline"));
    fireEvent.submit(screen.getByTestId("sign-in-submit").closest("form")!);
    expect(screen.getByTestId("sign-in-error").textContent).toBe("Enter email and password.");
    fireEvent.change(screen.getByPlaceholderText("you@company.com"), { target: { value: "me@home.test" } });
    fireEvent.change(screen.getByPlaceholderText("Your password"), { target: { value: "x" } });
    fireEvent.submit(screen.getByTestId("sign-in-submit").closest("form")!);
    await waitFor(() => expect(useOrgSessionStore.getState().session).not.toBeNull());
    expect(session()).toMatchObject({ orgName: "Personal", userName: "Personal", role: "member", segment: "personal" });
    expect(deviceStorage.get(CP_TOKEN_KEY)).toBeNull();
    expect(requests.map((r) => r.path)).toEqual(["/health"]);
  });

  it("asks for the type and the adult confirmation before a sign-up", async () => {
    routes["/health"] = () => json({ ok: false });
    render(<SignIn />);
    fireEvent.click(screen.getAllByText("Create account")[0]);
    fireEvent.click(screen.getByTestId("account-type-smb"));
    fireEvent.click(screen.getByText("Continue"));
    expect(screen.getByText("Create Business account", { selector: "h2" })).toBeTruthy();
    expect(screen.getByPlaceholderText("Company name")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Back to account type"));
    fireEvent.click(screen.getByTestId("account-type-personal"));
    fireEvent.click(screen.getByText("Continue"));
    fireEvent.change(screen.getByPlaceholderText("you@company.com"), { target: { value: "kid@home.test" } });
    fireEvent.change(screen.getByPlaceholderText("At least 8 characters"), { target: { value: "12345678" } });
    expect((screen.getByTestId("sign-in-submit") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.submit(screen.getByTestId("sign-in-submit").closest("form")!);
    expect(screen.getByTestId("sign-in-error").textContent).toBe("Confirm you are 18 or older to create a Personal account.");
    expect((screen.getByPlaceholderText("you@company.com") as HTMLInputElement).value).toBe("kid@home.test");
  });
});

describe("SignIn's server, Google and sign-up confirmation", () => {
  it("connects a team server only at a checked address, and reads it back after a reload", async () => {
    const reload = vi.spyOn(documentReload, "run").mockImplementation(() => undefined);
    render(<SignIn />);
    fireEvent.click(screen.getByText("Team server"));
    const field = () => screen.getByLabelText("Team server address");
    for (const [typed, problem] of [
      ["cp.example.org", "Enter the server's full address, starting with https:// or http://."],
      ["ftp://cp.example.org", "The server's address must start with https:// or http://."],
      ["http://cp.example.org", "A server beyond this device and the local network needs an https:// address."],
      ["https://ann:pw@cp.example.org", "The server's address must not hold a user name or password."],
    ]) {
      fireEvent.change(field(), { target: { value: typed } });
      fireEvent.click(screen.getByText("Connect"));
      expect(screen.getByTestId("team-server-problem").textContent).toBe(problem);
      expect(deviceStorage.get(CP_URL_KEY)).toBeNull();
    }
    fireEvent.change(field(), { target: { value: " http://192.168.1.20:8790/ " } });
    fireEvent.click(screen.getByText("Connect"));
    await waitFor(() => expect(screen.getByTestId("server-status").textContent).toBe("Team server (192.168.1.20:8790) offline"));
    expect(deviceStorage.get(CP_URL_KEY)).toBe("http://192.168.1.20:8790");
    expect(requests.at(-1)).toMatchObject({ origin: "http://192.168.1.20:8790", path: "/health" });
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
    cleanup();
    render(<SignIn />);
    await waitFor(() => expect(screen.getByTestId("server-status").textContent).toBe("Team server (192.168.1.20:8790) offline"));
    expect((screen.getByLabelText("Team server address") as HTMLInputElement).value).toBe("http://192.168.1.20:8790");
    // This device again; the team address is still offered.
    fireEvent.click(screen.getByText("This device"));
    await waitFor(() => expect(screen.getByTestId("server-status").textContent).toBe("This device (:8790) offline"));
    expect(deviceStorage.get(CP_URL_KEY)).toBeNull();
    fireEvent.click(screen.getByText("Team server"));
    expect((screen.getByLabelText("Team server address") as HTMLInputElement).value).toBe("http://192.168.1.20:8790");
  });

  it.each([
    ["offered", true, 1],
    ["off", false, 0],
  ])("shows the Google button only when the server offers it (%s)", async (_name, enabled, buttons) => {
    routes["/health"] = () => json({ ok: true });
    routes["/auth/google/status-config"] = () => json({ enabled });
    render(<SignIn />);
    await waitFor(() => expect(requests.some((r) => r.path === "/auth/google/status-config")).toBe(true));
    await act(async () => undefined);
    expect(screen.queryAllByTestId("google-button")).toHaveLength(buttons);
  });

  it("asks in the page before it registers an account, and Cancel sends nothing", async () => {
    const confirm = vi.spyOn(window, "confirm");
    routes["/health"] = () => json({ ok: true });
    routes["/auth/google/status-config"] = () => json({ enabled: false });
    routes["/auth/signup"] = () => json({ token: "tok", role: "admin", user: { id: "u1", email: "boss@acme.test", segment: "smb" }, org: { id: "o1", name: "Acme", segment: "smb" } });
    render(<SignIn />);
    await waitFor(() => expect(screen.getByTestId("server-status").textContent).toBe("This device (:8790) · email login"));
    fireEvent.click(screen.getAllByText("Create account")[0]);
    fireEvent.click(screen.getByTestId("account-type-smb"));
    fireEvent.click(screen.getByText("Continue"));
    fireEvent.change(screen.getByPlaceholderText("Company name"), { target: { value: "Acme" } });
    fireEvent.change(screen.getByPlaceholderText("you@company.com"), { target: { value: "boss@acme.test" } });
    fireEvent.change(screen.getByPlaceholderText("At least 8 characters"), { target: { value: "pass-word-1" } });
    fireEvent.submit(screen.getByTestId("sign-in-submit").closest("form")!);
    expect(screen.getByTestId("confirm-signup").textContent).toContain("Create a new Business account for boss@acme.test?");
    fireEvent.click(screen.getByTestId("confirm-signup-no"));
    expect(screen.queryByTestId("confirm-signup")).toBeNull();
    expect(requests.some((r) => r.path === "/auth/signup")).toBe(false);
    fireEvent.submit(screen.getByTestId("sign-in-submit").closest("form")!);
    fireEvent.click(screen.getByTestId("confirm-signup-yes"));
    await waitFor(() => expect(useOrgSessionStore.getState().session).not.toBeNull());
    expect(requests.find((r) => r.path === "/auth/signup")!.body).toMatchObject({ email: "boss@acme.test", segment: "smb", orgName: "Acme" });
    expect(confirm).not.toHaveBeenCalled();
  });
});

describe("PrivacyData", () => {
  it("refuses an erasure typed in lower case and sends nothing; exports under today's name", async () => {
    useOrgSessionStore.setState({
      session: { orgId: "o", orgName: "P", role: "member", segment: "personal", audience: "business", userId: "u", userName: "U", userEmail: "u@x.test", branding: { productName: "Quenza", companyName: "P", assistantIntro: "" }, membersCanViewCompanyKb: false },
    });
    render(<PrivacyData />);
    fireEvent.click(screen.getByText("Delete account"));
    fireEvent.change(screen.getByPlaceholderText("Type DELETE"), { target: { value: "delete" } });
    fireEvent.click(screen.getByText("Erase my account"));
    await waitFor(() => expect(screen.getByTestId("privacy-error").textContent).toBe("Type DELETE to confirm"));
    fireEvent.click(screen.getByText("Export my data"));
    await waitFor(() => expect(screen.getByTestId("privacy-error").textContent).toBe("Sign in required"));
    expect(requests).toEqual([]);
    expect(exportFileName(new Date("2026-03-04T23:59:00Z"))).toBe("quenza-data-export-2026-03-04.json");
  });

  it("shows no erasure in a team workspace", () => {
    useOrgSessionStore.setState({
      session: { orgId: "o", orgName: "Acme", role: "admin", segment: "smb", audience: "business", userId: "u", userName: "U", userEmail: "u@x.test", branding: { productName: "Quenza", companyName: "Acme", assistantIntro: "" }, membersCanViewCompanyKb: false },
    });
    render(<PrivacyData />);
    expect(screen.queryByText("Delete account")).toBeNull();
    expect(screen.getByText("To leave this company, ask an admin to remove you in Admin → Members.")).toBeTruthy();
  });
});
