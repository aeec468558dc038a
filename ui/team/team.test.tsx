// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { deviceStorage } from "../api/deviceStorage";
import { resetTransport, setTransport } from "../api/transport";
import { CP_TOKEN_KEY, CP_URL_KEY } from "../shared/controlPlane";
import { useOrgSessionStore } from "../shared/orgSession";
import { FakeTransport, settle } from "../test/fakeTransport";
import { testSession } from "../test/session";
import { collabRequest, peerFrom, refreshUnread, type Peer, type Room, type TeamMessage } from "./collab";
import { TeamChat } from "./TeamChat";
import { createTeamChatStore } from "./teamChatStore";
import { addPending, avatarTone, countBadge, formatBytes, initialsOf, mergeMessages, onlineCount, peerOfRoom, presenceText, teammateName } from "./teamDisplay";
import { initialTeamUnreadState, useTeamUnreadStore } from "../shared/teamUnreadStore";

type Sent = { url: string; method: string; body: string | undefined };
let sent: Sent[];
let answers: Record<string, (body: string | undefined) => unknown>;

beforeEach(() => {
  setTransport(new FakeTransport());
  deviceStorage.set(CP_URL_KEY, "http://127.0.0.1:8790");
  deviceStorage.set(CP_TOKEN_KEY, "tok");
  useOrgSessionStore.setState({ session: testSession(), hydrated: true });
  useTeamUnreadStore.setState(initialTeamUnreadState);
  sent = [];
  answers = {};
  vi.stubGlobal("fetch", async (url: string, init: RequestInit = {}) => {
    const path = url.replace("http://127.0.0.1:8790", "");
    const method = init.method ?? "GET";
    sent.push({ url: path, method, body: init.body as string | undefined });
    const handler = answers[`${method} ${path}`];
    const result = handler ? await handler(init.body as string | undefined) : {};
    if (result instanceof Response) return result;
    return new Response(JSON.stringify(result), { status: 200 });
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  resetTransport();
});

describe("collabRequest", () => {
  it("sends nothing without a token", async () => {
    deviceStorage.remove(CP_TOKEN_KEY);
    await expect(collabRequest("/collab/rooms")).rejects.toThrow("Not signed in");
    expect(sent).toEqual([]);
  });

  it.each<[string, () => Response, string]>([
    ["the service's error", () => new Response('{"error":"Room not found"}', { status: 404 }), "Room not found"],
    ["404 without a text", () => new Response("<html>", { status: 404 }), "Team API missing — restart control-plane"],
    ["the status text", () => new Response("", { status: 502, statusText: "Bad Gateway" }), "Bad Gateway"],
    ["the status alone", () => new Response("", { status: 500, statusText: "" }), "Request failed (500)"],
  ])("rejects with %s", async (_name, response, text) => {
    answers["GET /collab/rooms"] = response;
    await expect(collabRequest("/collab/rooms")).rejects.toThrow(text);
  });

  it("says the service is offline when it cannot be reached, and counts a non-JSON body as empty", async () => {
    vi.stubGlobal("fetch", async () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(collabRequest("/collab/rooms")).rejects.toThrow("Control plane offline — cannot reach the team service");
    vi.stubGlobal("fetch", async () => new Response("ok", { status: 200 }));
    await expect(collabRequest("/collab/rooms")).resolves.toEqual({});
  });
});

describe("unread", () => {
  it("keeps the summary's total and sums direct rooms per peer", async () => {
    answers["GET /collab/unread"] = () => ({ total: 5, rooms: [{ roomId: "r1", unreadCount: 2, peerUserId: "u1" }, { roomId: "r2", unreadCount: 3 }] });
    await refreshUnread();
    const s = useTeamUnreadStore.getState();
    expect([s.total, s.byRoom, s.byPeer]).toEqual([5, { r1: 2, r2: 3 }, { u1: 2 }]);
    answers["GET /collab/unread"] = () => ({});
    await refreshUnread();
    expect([useTeamUnreadStore.getState().total, useTeamUnreadStore.getState().byRoom]).toEqual([0, {}]);
  });

  it("asks nothing outside a team workspace", async () => {
    useOrgSessionStore.setState({ session: testSession({ segment: "personal", role: "member" }) });
    await refreshUnread();
    expect(sent).toEqual([]);
  });
});

describe("display", () => {
  it("names, initials, tones, sizes and badges", () => {
    expect(teammateName({ displayName: "dev@example.org" })).toBe("dev");
    expect(teammateName({})).toBe("Teammate");
    expect(initialsOf(teammateName({}))).toBe("TE");
    expect(initialsOf("Ann-Marie O'Neil")).toBe("AM");
    expect(initialsOf("!!")).toBe("?");
    expect(avatarTone("ab")).toBe(["amber", "teal", "sky", "rose", "stone"][(17 * 97 + 17 * 98) % 5]);
    expect([formatBytes(1023), formatBytes(1536), formatBytes(3 * 1048576)]).toEqual(["1023 B", "1.5 KB", "3.0 MB"]);
    expect([countBadge(0), countBadge(7), countBadge(150)]).toEqual([null, "7", "99+"]);
  });

  it.each([
    [59, "Last seen just now"],
    [3600, "Last seen 1h ago"],
    [120, "Last seen 2m ago"],
    [2 * 86400, "Last seen 2d ago"],
  ])("%i s ago reads %j", (seconds, text) => {
    const now = Date.parse("2026-03-01T12:00:00Z");
    expect(presenceText(false, new Date(now - seconds * 1000).toISOString(), now)).toBe(text);
  });

  it("counts the user among the online people, as the list shows them", () => {
    const peers = [{ userId: "me", online: false }, { userId: "ann", online: true }, { userId: "bob", online: false }];
    expect([onlineCount(peers, "me"), onlineCount(peers.slice(0, 1), "me"), onlineCount(peers, undefined)]).toEqual([2, 1, 1]);
  });

  it("reads an unparsable time as Offline", () => {
    expect(presenceText(false, "yesterday")).toBe("Offline");
    expect(presenceText(true, null)).toBe("Online now");
  });

  it("keeps 8 files and one chip for the same file twice", () => {
    const files = Array.from({ length: 10 }, (_, i) => new File([`x${i}`], `f${i}.txt`));
    expect(addPending([], files)).toHaveLength(8);
    const one = new File(["abc"], "a.txt");
    expect(addPending(addPending([], [one]), [new File(["abc"], "a.txt")])).toHaveLength(1);
  });

  it("shows a message once when the poll already holds the sent id", () => {
    const sent: TeamMessage = { id: "m1", clientId: "c1", body: "hi" };
    const merged = mergeMessages<TeamMessage>([sent], [{ id: "m1", body: "hi" }]);
    expect(merged).toEqual([{ id: "m1", body: "hi" }]);
    expect(mergeMessages<TeamMessage>([{ id: "m2", clientId: "c2", body: "new" }], [{ id: "m1", body: "old" }]).map((m) => m.id)).toEqual(["m1", "m2"]);
  });

  it("finds the other person of a two-person team for a direct room without peerUserId", () => {
    const peers: Peer[] = [peerFrom({ userId: "user-1", email: "ann@acme.test" }), peerFrom({ userId: "u2", email: "bob@acme.test", online: true })];
    const room: Room = { id: "r", name: "Planning", kind: "dm", confidential: false };
    expect(peerOfRoom(room, peers, "user-1")?.userId).toBe("u2");
    expect(peerOfRoom({ ...room, peerUserId: "ghost" }, peers, "user-1")).toBeNull();
  });
});

describe("team chat view", () => {
  it("outside a team workspace only says so and asks nothing", async () => {
    useOrgSessionStore.setState({ session: testSession({ segment: "personal", role: "member" }) });
    render(<TeamChat />);
    expect(screen.getByText("Team Collaboration is available on company and school seats.")).toBeTruthy();
    await act(() => settle());
    expect(sent).toEqual([]);
  });

  it("encodes a room id from the service into the path, and a too-large file returns to the pending list", async () => {
    answers["GET /collab/rooms"] = () => ({ rooms: [{ id: "../x", name: "General", kind: "channel", confidential: false }] });
    answers["GET /collab/peers"] = () => ({ peers: [] });
    render(<TeamChat />);
    await act(() => settle(20));
    fireEvent.click(screen.getByTestId("channel-row"));
    await act(() => settle(20));
    expect(sent.some((s) => s.url === "/collab/rooms/..%2Fx/messages")).toBe(true);
    expect(sent.some((s) => s.url === "/collab/rooms/..%2Fx/read")).toBe(true);

    const big = new File(["x"], "huge.pdf");
    Object.defineProperty(big, "size", { value: 30 * 1024 * 1024 });
    fireEvent.change(screen.getByTestId("team-file-input"), { target: { files: [big] } });
    fireEvent.click(screen.getByTestId("team-send"));
    await act(() => settle(20));
    expect(screen.getByTestId("team-error").textContent).toBe("huge.pdf is larger than 25 MB");
    expect(screen.getAllByTestId("pending-file")).toHaveLength(1);
    expect(sent.some((s) => s.url.endsWith("/attachments"))).toBe(false);
  });
});

describe("team chat store", () => {
  const general: Room = { id: "r1", name: "General", kind: "channel", confidential: false };
  const message = (id: string, body: string): TeamMessage => ({ id, body, authorUserId: "u2", createdAt: "2026-01-01T10:00:00.000Z" });
  const later = () => {
    let resolve!: (value: unknown) => void;
    const promise = new Promise((r) => (resolve = r));
    return { promise, resolve };
  };
  const asked = (path: string) => sent.filter((s) => s.method === "GET" && s.url === path).length;

  it("drops a room's messages that arrive after the room was left, and holds the poll back while a send is out", async () => {
    const store = createTeamChatStore();
    store.setState({ rooms: [general] });
    store.getState().openRoom("r1");
    const poll = later();
    answers["GET /collab/rooms/r1/messages"] = () => poll.promise;
    const loading = store.getState().loadMessages();
    store.getState().setScreen("home");
    poll.resolve({ messages: [message("m1", "late")] });
    await loading;
    expect(store.getState().messages).toEqual([]);

    store.getState().setScreen("room");
    const reply = later();
    answers["POST /collab/rooms/r1/messages"] = () => reply.promise;
    store.getState().setText("hello");
    const sending = store.getState().send();
    const polled = asked("/collab/rooms/r1/messages");
    await store.getState().loadMessages();
    expect(asked("/collab/rooms/r1/messages")).toBe(polled);
    expect(store.getState()).toMatchObject({ text: "", busy: true, sending: true });
    reply.resolve({ message: message("m2", "hello") });
    await sending;
    expect(store.getState().messages.map((m) => m.id)).toEqual(["m2"]);
    expect(store.getState()).toMatchObject({ busy: false, sending: false, error: null });
  });

  it("gives back the typed text and the files of a send the service refused, with its reason", async () => {
    const store = createTeamChatStore();
    store.setState({ rooms: [general], text: "  the plan  " });
    store.getState().openRoom("r1");
    answers["POST /collab/rooms/r1/messages"] = () => new Response(JSON.stringify({ error: "Room is closed" }), { status: 400 });
    await store.getState().send();
    expect(store.getState()).toMatchObject({ text: "  the plan  ", pending: [], error: "Room is closed", busy: false });
    expect(JSON.parse(sent.find((s) => s.method === "POST" && s.url === "/collab/rooms/r1/messages")?.body ?? "{}")).toMatchObject({ body: "the plan" });
  });
});
