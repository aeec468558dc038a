// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { deviceStorage } from "../api/deviceStorage";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport } from "../test/fakeTransport";
import { testSession } from "../test/session";
import { AdminConsole } from "./AdminConsole";
import { CP_TOKEN_KEY, CP_URL_KEY } from "../shared/controlPlane";
import { inviteRequest } from "./members";
import { initialOrgSessionState, useOrgSessionStore } from "../shared/orgSession";

type Route = (init?: RequestInit) => Response | Promise<Response>;
let routes: Record<string, Route>;
let requests: Array<{ method: string; path: string; body: unknown }>;
let saved: Array<[string, string]>;
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

const member = (n: number, fields: Record<string, unknown> = {}) => ({
  userId: `u${n}`, email: `m${n}@acme.test`, displayName: `Member ${n}`, role: "member", userStatus: "active", memberStatus: "active", ...fields,
});
const invite = (n: number, fields: Record<string, unknown> = {}) => ({
  id: `i${n}`, role: "member", maxUses: 5, usedCount: n, inviteUrl: `http://127.0.0.1:1/invite/t${n}`, ...fields,
});

beforeEach(() => {
  const fake = new FakeTransport();
  saved = [];
  fake.respond = ({ cmd, args }) => {
    if (cmd === "save_setting") saved.push([String(args.key), String(args.value)]);
    return cmd === "list_projects" ? [] : null;
  };
  setTransport(fake);
  deviceStorage.remove(CP_URL_KEY);
  deviceStorage.set(CP_TOKEN_KEY, "tok");
  useOrgSessionStore.setState({ ...initialOrgSessionState, session: testSession({ membersCanViewCompanyKb: true }), hydrated: true });
  requests = [];
  routes = {
    "GET /org/members": () => json({ members: [member(1)] }),
    "GET /org/invites": () => json({ invites: [] }),
    "GET /org/settings": () => json({ membersCanViewCompanyKb: true }),
  };
  vi.stubGlobal("fetch", async (input: string, init?: RequestInit) => {
    const url = new URL(input);
    const method = init?.method ?? "GET";
    requests.push({ method, path: url.pathname, body: init?.body ? JSON.parse(String(init.body)) : undefined });
    const route = routes[`${method} ${url.pathname}`];
    if (!route) return json({ error: "no route" }, 404);
    return route(init);
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  resetTransport();
});

const open = async () => {
  const onClose = vi.fn();
  render(<AdminConsole open onClose={onClose} />);
  await screen.findByTestId("members-tab");
  await waitFor(() => expect(screen.queryByText("Loading…")).toBeNull());
  return onClose;
};

describe("members tab", () => {
  it("loads the three lists; failing invites and settings count as none and off", async () => {
    routes["GET /org/members"] = () => json({ members: [member(1), member(2, { role: "teacher", memberStatus: "blocked", displayName: "" })] });
    routes["GET /org/invites"] = () => json({ error: "down" }, 500);
    routes["GET /org/settings"] = () => json({}, 503);
    await open();
    const cards = await screen.findAllByTestId("member-card");
    expect(cards[1].textContent).toContain("m2@acme.test · blocked in org");
    const role = screen.getByLabelText("Role of m2@acme.test") as HTMLSelectElement;
    expect(role.selectedOptions[0].textContent).toBe("User");
    expect(role.title).toBe("Standard user access");
    expect(screen.getByRole("button", { name: "Unblock" })).toBeTruthy();
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("false");
    expect(useOrgSessionStore.getState().session!.membersCanViewCompanyKb).toBe(false);
    expect(screen.queryAllByTestId("invite-row")).toHaveLength(0);
  });

  it("shows a failing member list's text and keeps the lists", async () => {
    await open();
    routes["GET /org/members"] = () => json({ error: "Admin role required" }, 403);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Refresh/ })));
    expect((await screen.findByTestId("members-error")).textContent).toBe("Admin role required");
    expect(screen.getAllByTestId("member-card")).toHaveLength(1);
  });

  it("lists five of the open invites and none of the revoked", async () => {
    routes["GET /org/invites"] = () => json({ invites: [invite(1, { revokedAt: "2026-01-01T00:00:00Z" }), ...[2, 3, 4, 5, 6, 7, 8].map((n) => invite(n))] });
    await open();
    const rows = screen.getAllByTestId("invite-row");
    expect(rows.map((r) => r.textContent?.match(/\d+\/5 used/)?.[0])).toEqual(["2/5 used", "3/5 used", "4/5 used", "5/5 used", "6/5 used"]);
  });

  it("creates an invite, shows its link and empties the e-mail", async () => {
    routes["POST /org/invites"] = () => json({ invite: invite(9) });
    await open();
    fireEvent.change(screen.getByLabelText("Max uses"), { target: { value: "" } });
    fireEvent.change(screen.getByLabelText("Email (optional)"), { target: { value: "  " } });
    await act(async () => fireEvent.click(screen.getByText("Create invite link")));
    expect(requests.find((r) => r.method === "POST")?.body).toEqual({ role: "member", maxUses: 1, expiresInDays: 14 });
    expect((await screen.findByTestId("last-invite")).textContent).toContain("http://127.0.0.1:1/invite/t9");
    expect(inviteRequest("admin", " a@b.test ", "0")).toEqual({ role: "admin", email: "a@b.test", maxUses: 1, expiresInDays: 14 });
  });

  it("the switch sends the opposite and mirrors the answer; removal asks first", async () => {
    routes["PATCH /org/settings"] = () => json({ membersCanViewCompanyKb: false });
    await open();
    await act(async () => fireEvent.click(screen.getByRole("switch")));
    expect(requests.find((r) => r.method === "PATCH")?.body).toEqual({ membersCanViewCompanyKb: false });
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("false");
    expect(useOrgSessionStore.getState().session!.membersCanViewCompanyKb).toBe(false);

    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    fireEvent.click(screen.getByLabelText("Remove m1@acme.test"));
    expect(confirm).toHaveBeenCalledWith("Remove m1@acme.test from this company?");
    expect(requests.some((r) => r.method === "DELETE")).toBe(false);
  });
});

describe("console", () => {
  it("shows nothing to a member, and signs out from its footer", async () => {
    useOrgSessionStore.setState({ session: testSession({ role: "member" }) });
    const { container, unmount } = render(<AdminConsole open onClose={() => {}} />);
    expect(container.innerHTML).toBe("");
    unmount();
    useOrgSessionStore.setState({ session: testSession() });
    const onClose = await open();
    expect(screen.getByTestId("admin-subtitle").textContent).toBe("ann@acme.test · Members");
    await act(async () => fireEvent.click(screen.getByText("Sign out")));
    expect(useOrgSessionStore.getState().session).toBeNull();
    expect(onClose).toHaveBeenCalled();
  });

  it("branding edits apply at once for an admin and are read-only for a teacher", async () => {
    await open();
    fireEvent.click(screen.getAllByRole("tab", { name: /Branding/ })[0]);
    fireEvent.change(screen.getByLabelText("Company name"), { target: { value: "Globex" } });
    expect(useOrgSessionStore.getState().session!.branding).toMatchObject({ companyName: "Globex", assistantIntro: "I'm your AI teammate for Globex." });
    await waitFor(() => expect(saved).toContainEqual(["org_assistant_intro", "I'm your AI teammate for Globex."]));

    act(() => useOrgSessionStore.setState({ session: testSession({ role: "teacher" }) }));
    expect(screen.getByText("Only company admins can change the branding.")).toBeTruthy();
    expect((screen.getByLabelText("Company name") as HTMLInputElement).readOnly).toBe(true);
  });
});
