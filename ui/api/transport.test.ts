import { afterEach, describe, expect, it, vi } from "vitest";
import { deviceStorage } from "./deviceStorage";
import {
  EVENT_TICKET_COMMAND,
  EventSocket,
  TicketedSocket,
  type SocketLike,
} from "./events";
import { TransportError, bridgeInvoke } from "./ipc";
import { resetTransport, setTransport } from "./transport";
import { takeWindowSecret } from "./windowSecret";
import { FakeTransport, settle } from "../test/fakeTransport";

// A socket the test drives: frames the page sent, and server messages in.
class ScriptedSocket implements SocketLike {
  readyState = 0;
  sent: unknown[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  serverSends(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
}

function socketPair() {
  const sockets: ScriptedSocket[] = [];
  const events = new EventSocket(
    () => {
      const s = new ScriptedSocket();
      sockets.push(s);
      return s;
    },
    { retryDelaysMs: [0] },
  );
  return { sockets, events };
}

afterEach(() => resetTransport());

describe("event socket", () => {
  it("resolves a subscription only after its acknowledgement and delivers events in order", async () => {
    const { sockets, events } = socketPair();
    let resolved = false;
    const seen: unknown[] = [];
    const pending = events.subscribe("claude-chunk-c", (p) => seen.push(p)).then((end) => {
      resolved = true;
      return end;
    });
    expect(sockets).toHaveLength(1);
    sockets[0].open();
    expect(sockets[0].sent).toEqual([{ listen: "claude-chunk-c" }]);
    await settle();
    expect(resolved).toBe(false);
    sockets[0].serverSends({ ack: "listen", event: "claude-chunk-c" });
    const end = await pending;
    for (let i = 0; i < 3; i++) sockets[0].serverSends({ event: "claude-chunk-c", payload: `p${i}` });
    sockets[0].serverSends({ event: "other", payload: "x" });
    expect(seen).toEqual(["p0", "p1", "p2"]);
    end();
    expect(sockets[0].sent.at(-1)).toEqual({ unlisten: "claude-chunk-c" });
    sockets[0].serverSends({ event: "claude-chunk-c", payload: "late" });
    expect(seen).toHaveLength(3);
    events.shutdown();
  });

  it("keeps one socket and unlistens only after the last handler of a name", async () => {
    const { sockets, events } = socketPair();
    const a = events.subscribe("feed-done", () => undefined);
    const b = events.subscribe("feed-done", () => undefined);
    sockets[0].open();
    sockets[0].serverSends({ ack: "listen" });
    sockets[0].serverSends({ ack: "listen" });
    const [endA, endB] = await Promise.all([a, b]);
    expect(sockets).toHaveLength(1);
    endA();
    expect(sockets[0].sent.filter((f) => JSON.stringify(f).includes("unlisten"))).toHaveLength(0);
    endB();
    expect(sockets[0].sent.at(-1)).toEqual({ unlisten: "feed-done" });
    events.shutdown();
  });

  it("rejects a refused listen with the server's text", async () => {
    const { sockets, events } = socketPair();
    const pending = events.subscribe("x", () => undefined);
    sockets[0].open();
    sockets[0].serverSends({ error: "listener refused" });
    await expect(pending).rejects.toBe("listener refused");
    events.shutdown();
  });

  it("reconnects after a loss and listens again for live subscriptions", async () => {
    vi.useFakeTimers();
    try {
      const { sockets, events } = socketPair();
      const seen: unknown[] = [];
      const pending = events.subscribe("realtime-event", (p) => seen.push(p));
      sockets[0].open();
      sockets[0].serverSends({ ack: "listen" });
      await pending;
      sockets[0].drop();
      await vi.runAllTimersAsync();
      expect(sockets).toHaveLength(2);
      sockets[1].open();
      expect(sockets[1].sent).toEqual([{ listen: "realtime-event" }]);
      sockets[1].serverSends({ ack: "listen" });
      sockets[1].serverSends({ event: "realtime-event", payload: { type: "phase" } });
      expect(seen).toEqual([{ type: "phase" }]);
      events.shutdown();
    } finally {
      vi.useRealTimers();
    }
  });

  it("sends again a listen whose acknowledgement was lost with the socket", async () => {
    vi.useFakeTimers();
    try {
      const { sockets, events } = socketPair();
      const pending = events.subscribe("kb-sync-progress", () => undefined);
      sockets[0].open();
      sockets[0].drop();
      await vi.runAllTimersAsync();
      sockets[1].open();
      expect(sockets[1].sent).toEqual([{ listen: "kb-sync-progress" }]);
      sockets[1].serverSends({ ack: "listen" });
      await expect(pending).resolves.toBeTypeOf("function");
      events.shutdown();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("ticketed socket", () => {
  it("opens the real socket with the ticket and passes its events on", async () => {
    const opened: string[] = [];
    const inner = new ScriptedSocket();
    const socket = new TicketedSocket(
      async () => "t1",
      (ticket) => {
        opened.push(ticket);
        return inner;
      },
    );
    const seen: unknown[] = [];
    socket.onopen = () => seen.push("open");
    socket.onmessage = (ev) => seen.push(ev.data);
    expect(socket.readyState).toBe(0);
    expect(() => socket.send("x")).toThrow(TransportError);
    await settle();
    expect(opened).toEqual(["t1"]);
    inner.open();
    expect(socket.readyState).toBe(1);
    socket.send('{"listen":"a"}');
    expect(inner.sent).toEqual([{ listen: "a" }]);
    inner.serverSends({ ack: "listen" });
    expect(seen).toEqual(["open", '{"ack":"listen"}']);
    socket.close();
    expect(inner.readyState).toBe(3);
  });

  it("closes when no ticket comes, so the event socket retries with a new one", async () => {
    vi.useFakeTimers();
    try {
      let asks = 0;
      const inner: ScriptedSocket[] = [];
      const events = new EventSocket(
        () =>
          new TicketedSocket(
            async () => {
              asks += 1;
              if (asks === 1) throw new TransportError("bridge answered 401 without JSON");
              return `t${asks}`;
            },
            () => {
              const s = new ScriptedSocket();
              inner.push(s);
              return s;
            },
          ),
        { retryDelaysMs: [0] },
      );
      const pending = events.subscribe("tick", () => undefined);
      await vi.runAllTimersAsync();
      expect(asks).toBe(2);
      inner[0].open();
      expect(inner[0].sent).toEqual([{ listen: "tick" }]);
      inner[0].serverSends({ ack: "listen" });
      await expect(pending).resolves.toBeTypeOf("function");
      events.shutdown();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("window secret", () => {
  const SPENT = "This address was already used: open the newest address in the terminal where Quenza runs.";

  function tab(search: string, answers: Array<{ status: number; body: string }>) {
    const loc = { pathname: "/", search, hash: "#top" };
    const stored = new Map<string, string>();
    const storage = { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v) };
    const replaced: string[] = [];
    const history = { state: null, replaceState: (_s: unknown, _t: string, url?: string | URL | null) => void replaced.push(String(url)) };
    const asked: Array<{ url: string; init: RequestInit }> = [];
    const fetchImpl = (async (url: string, init: RequestInit) => {
      asked.push({ url, init });
      const next = answers.shift();
      if (!next) throw new TypeError("Failed to fetch");
      return new Response(next.body, { status: next.status });
    }) as unknown as typeof fetch;
    return { sources: { loc, storage, history, fetchImpl }, loc, stored, replaced, asked };
  }

  it("trades the address's code once for a page session, keeps its key in session storage and drops the code from the address", async () => {
    const t = tab("?window=talk-orb&code=c0de", [{ status: 200, body: '{"session":"abc123"}' }]);
    await expect(takeWindowSecret(t.sources)).resolves.toEqual({ secret: "abc123" });
    expect(t.replaced).toEqual(["/?window=talk-orb#top"]);
    // Asked with the cookie jar, so that the session's cookie is kept.
    expect(t.asked.map((a) => [a.url, a.init.method, a.init.credentials, a.init.body])).toEqual([
      ["/page-code", "POST", "same-origin", '{"code":"c0de","session":true}'],
    ]);
    expect([...t.stored]).toEqual([["quenza.pageSession", "abc123"]]);
    // A reload has no code in its address; session storage still has the key.
    t.loc.search = "?window=talk-orb";
    await expect(takeWindowSecret(t.sources)).resolves.toEqual({ secret: "abc123" });
    expect(t.asked).toHaveLength(1);
    // The used address opened again in the same tab goes on with it.
    t.loc.search = "?code=c0de";
    await expect(takeWindowSecret({ ...t.sources, fetchImpl: tab("", [{ status: 401, body: SPENT }]).sources.fetchImpl })).resolves.toEqual({
      secret: "abc123",
    });
  });

  it("gives the app's reason when a fresh tab's code is refused or the app is away", async () => {
    const cases = [
      { answer: [{ status: 401, body: SPENT }], refused: SPENT },
      { answer: [{ status: 403, body: "" }], refused: "The app refused this address (403)." },
      { answer: [], refused: "The app could not be reached: TypeError: Failed to fetch" },
    ];
    for (const c of cases) {
      const t = tab("?code=c0de", c.answer);
      await expect(takeWindowSecret(t.sources)).resolves.toEqual({ secret: "", refused: c.refused });
      expect(t.replaced).toEqual(["/#top"]);
      expect(t.stored.size).toBe(0);
    }
  });

  it("takes a native window's secret from the shell and an address without a code as it is", async () => {
    const t = tab("?code=c0de", []);
    await expect(takeWindowSecret({ ...t.sources, injected: { label: "talk-orb", secret: "orb-secret" } })).resolves.toEqual({
      secret: "orb-secret",
    });
    t.loc.search = "";
    await expect(takeWindowSecret(t.sources)).resolves.toEqual({ secret: "" });
    expect(t.asked).toHaveLength(0);
    expect(t.replaced).toHaveLength(0);
  });
});

describe("command requests", () => {
  const answer = (status: number, body: string) =>
    (async () => new Response(body, { status, headers: { "Content-Type": "application/json" } })) as unknown as typeof fetch;

  it("resolves with ok, rejects with the error text unchanged, and marks bridge failures", async () => {
    await expect(bridgeInvoke("get_settings", {}, answer(200, '{"ok":{"theme":"obsidian"}}'))).resolves.toEqual({
      theme: "obsidian",
    });
    await expect(bridgeInvoke("x", {}, answer(200, '{"ok":null}'))).resolves.toBeNull();
    await expect(bridgeInvoke("x", {}, answer(200, '{"error":"Command x not found"}'))).rejects.toBe(
      "Command x not found",
    );
    await expect(bridgeInvoke("x", {}, answer(401, "unauthorised"))).rejects.toBeInstanceOf(TransportError);
    const offline = (async () => {
      throw new TypeError("Failed to fetch");
    }) as unknown as typeof fetch;
    await expect(bridgeInvoke("x", {}, offline)).rejects.toBeInstanceOf(TransportError);
  });

  it("posts the envelope to /ipc", async () => {
    const seen: Array<[string, RequestInit]> = [];
    const recorder = (async (url: string, init: RequestInit) => {
      seen.push([url, init]);
      return new Response('{"ok":null}');
    }) as unknown as typeof fetch;
    await bridgeInvoke("save_setting", { key: "theme", value: "dawn" }, recorder, "s3cret");
    expect(seen[0][0]).toBe("/ipc");
    expect(seen[0][1].method).toBe("POST");
    expect(seen[0][1].headers).toEqual({ "Content-Type": "application/json", "X-Quenza-Token": "s3cret" });
    // The page session's cookie goes with the key.
    expect(seen[0][1].credentials).toBe("same-origin");
    expect(EVENT_TICKET_COMMAND).toBe("bridge:event_ticket");
    expect(seen[0][1].body).toBe('{"cmd":"save_setting","args":{"key":"theme","value":"dawn"}}');
  });
});

describe("device storage", () => {
  it("loads every key once and writes through synchronously", async () => {
    const fake = new FakeTransport();
    fake.respond = ({ cmd }) => (cmd === "plugin:storage|read_all" ? { "quenza-theme": "dawn", bad: 3 } : null);
    setTransport(fake);
    await deviceStorage.load();
    expect(deviceStorage.get("quenza-theme")).toBe("dawn");
    expect(deviceStorage.get("bad")).toBeNull();
    deviceStorage.set("quenza-cp-url", "http://127.0.0.1:8790");
    expect(deviceStorage.get("quenza-cp-url")).toBe("http://127.0.0.1:8790");
    deviceStorage.remove("quenza-theme");
    expect(deviceStorage.get("quenza-theme")).toBeNull();
    await deviceStorage.written();
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["plugin:storage|read_all", {}],
      ["plugin:storage|set", { key: "quenza-cp-url", value: "http://127.0.0.1:8790" }],
      ["plugin:storage|remove", { key: "quenza-theme" }],
    ]);
  });

  it("sends a write only after the one before it was answered, so the shell keeps the last value", async () => {
    const fake = new FakeTransport();
    const answers: Array<() => void> = [];
    fake.respond = ({ cmd }) =>
      cmd === "plugin:storage|set" ? new Promise<void>((resolve) => answers.push(resolve)) : null;
    setTransport(fake);
    const place = (conversationId: string | null) => JSON.stringify({ org: { projectId: "p", conversationId } });
    deviceStorage.set("quenza-last-place-v1", place("gone"));
    deviceStorage.set("quenza-last-place-v1", place(null));
    let written = false;
    const done = deviceStorage.written().then(() => (written = true));
    await settle();
    expect(fake.calls.map((c) => c.args.value)).toEqual([place("gone")]);
    answers.shift()!();
    await settle();
    expect(fake.calls.map((c) => c.args.value)).toEqual([place("gone"), place(null)]);
    expect(written).toBe(false);
    answers.shift()!();
    await done;
    expect(deviceStorage.get("quenza-last-place-v1")).toBe(place(null));
  });
});
