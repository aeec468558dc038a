// The page side of the app's loopback bridge: commands go out as
// `POST /ipc` {"cmd","args"} with the window secret in `X-Quenza-Token` and
// come back as {"ok"} or {"error"}; events arrive over one WebSocket per
// window at `/events` (opened with a one-time ticket from /ipc), where each
// listen and unlisten request is acknowledged in the order it was sent.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type EventHandler = (payload: unknown) => void;
export type Unsubscribe = () => void;

// A failure of the bridge itself (no connection, refused secret, bad
// answer), as opposed to a command's own rejection, which is always the
// back end's text as a plain string.
export class TransportError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "TransportError";
  }
}

export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  subscribe(event: string, handler: EventHandler): Promise<Unsubscribe>;
}

// ---- the window secret -------------------------------------------------------

// Where a browser tab keeps its page-session key (never the secret itself).
const SESSION_KEY = "quenza.pageSession";

// Where a page trades its address's single-use code for the window secret.
export const PAGE_CODE_PATH = "/page-code";

// What the shell defines in each of its native windows before the page runs.
export interface InjectedWindow {
  label: string;
  secret: string;
}

export interface SecretSources {
  loc: Pick<Location, "search" | "pathname" | "hash">;
  storage: Pick<Storage, "getItem" | "setItem">;
  history: Pick<History, "replaceState" | "state">;
  fetchImpl: typeof fetch;
  injected?: InjectedWindow;
}

// No address carries the window secret: a browser keeps every address it
// visits. A native window finds the secret defined by the shell. A browser
// tab is opened at an address with a single-use `code`: the page drops the
// code from its address at once and trades it for a page session, never for
// the secret, which the browser would write to its profile. The session is
// a key, kept in session storage (this tab's own, shared with no other
// loopback port) so that a reload goes on working, and a cookie the app sets
// and the page cannot read; the key is sent where the secret would be and
// counts only beside that cookie. `refused` is the app's reason when the
// code was not taken and the tab holds no session yet.
export async function takeWindowSecret(sources: SecretSources): Promise<{ secret: string; refused?: string }> {
  const { loc, storage, history, fetchImpl, injected } = sources;
  if (injected?.secret) return { secret: injected.secret };
  const stored = storage.getItem(SESSION_KEY) ?? "";
  const params = new URLSearchParams(loc.search);
  const code = params.get("code");
  if (code === null) return { secret: stored };
  params.delete("code");
  const query = params.toString();
  history.replaceState(history.state, "", `${loc.pathname}${query ? `?${query}` : ""}${loc.hash}`);
  let refused: string;
  try {
    // The cookie comes with the answer and goes with every later call.
    const response = await fetchImpl(PAGE_CODE_PATH, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code, session: true }),
    });
    const text = await response.text();
    const key = response.ok ? (JSON.parse(text) as { session?: unknown }).session : undefined;
    if (typeof key === "string" && key) {
      storage.setItem(SESSION_KEY, key);
      return { secret: key };
    }
    refused = text || `The app refused this address (${response.status}).`;
  } catch (err) {
    refused = `The app could not be reached: ${String(err)}`;
  }
  // The address opened again in a tab that has its session: it goes on.
  return stored ? { secret: stored } : { secret: "", refused };
}

let windowSecret = "";

// Finds this window's secret; called once before the page's first call.
// Resolves with the app's reason when this tab could get none.
export async function loadWindowSecret(): Promise<string | undefined> {
  let storage: SecretSources["storage"];
  try {
    storage = sessionStorage;
  } catch {
    // Storage may be denied to the page: the session then lasts this load.
    const kept = new Map<string, string>();
    storage = { getItem: (key) => kept.get(key) ?? null, setItem: (key, value) => void kept.set(key, value) };
  }
  const found = await takeWindowSecret({
    loc: location,
    storage,
    history: window.history,
    fetchImpl: fetch,
    injected: (window as { __QUENZA_WINDOW__?: InjectedWindow }).__QUENZA_WINDOW__,
  });
  windowSecret = found.secret;
  return found.refused;
}

// For the one route whose client cannot send our header (the speech model's
// files, fetched by the model runtime): the secret, or in a browser tab the
// page-session key, goes into the path (the cookie goes with the request).
export function currentWindowSecret(): string {
  return windowSecret;
}

// ---- commands over HTTP ----------------------------------------------------

export async function bridgeInvoke(
  cmd: string,
  args: Record<string, unknown>,
  fetchImpl: typeof fetch = fetch,
  secret: string = windowSecret,
): Promise<unknown> {
  let response: Response;
  try {
    response = await fetchImpl("/ipc", {
      method: "POST",
      // A browser tab's page session needs its cookie beside the key.
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", "X-Quenza-Token": secret },
      body: JSON.stringify({ cmd, args }),
    });
  } catch (err) {
    throw new TransportError(`bridge unreachable: ${String(err)}`);
  }
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    throw new TransportError(`bridge answered ${response.status} without JSON`);
  }
  if (body && typeof body === "object") {
    const record = body as Record<string, unknown>;
    if ("error" in record) throw typeof record.error === "string" ? record.error : JSON.stringify(record.error);
    if ("ok" in record) return record.ok;
  }
  throw new TransportError(`bridge answered ${response.status} with an unknown body`);
}

// ---- events over one WebSocket ----------------------------------------------

export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}

export type SocketFactory = () => SocketLike;

const OPEN = 1;

interface PendingAck {
  frame: string;
  // Re-listens after a reconnect and unlistens are not repeated on the next
  // socket: the server starts each socket with no listener.
  repeat: boolean;
  resolve: () => void;
  reject: (reason: unknown) => void;
}

export interface EventSocketOptions {
  // Delays between reconnection attempts; the last one repeats.
  retryDelaysMs?: number[];
}

// Keeps one socket open, re-sends the listens of every live subscription
// after a reconnect, and hands each event to the handlers of its name.
export class EventSocket {
  private socket: SocketLike | null = null;
  private handlers = new Map<string, Set<EventHandler>>();
  private pending: PendingAck[] = []; // sent, waiting for their acknowledgement
  private queued: PendingAck[] = []; // waiting for the socket to open
  private attempt = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  private readonly retryDelays: number[];

  constructor(
    private readonly factory: SocketFactory,
    options: EventSocketOptions = {},
  ) {
    this.retryDelays = options.retryDelaysMs ?? [100, 250, 500, 1000, 2000];
  }

  async subscribe(event: string, handler: EventHandler): Promise<Unsubscribe> {
    await this.request({ listen: event });
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    // Wrap so that the same function subscribed twice counts twice.
    const entry: EventHandler = (payload) => handler(payload);
    set.add(entry);
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      const current = this.handlers.get(event);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) {
        this.handlers.delete(event);
        this.request({ unlisten: event }).catch(() => undefined);
      }
    };
  }

  // Ends the socket for good (tests, page unload).
  shutdown(): void {
    this.closed = true;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    const failed = [...this.pending, ...this.queued];
    this.pending = [];
    this.queued = [];
    for (const p of failed) p.reject(new TransportError("event socket closed"));
    this.socket?.close();
    this.socket = null;
  }

  private request(message: Record<string, string>): Promise<void> {
    if (this.closed) return Promise.reject(new TransportError("event socket closed"));
    return new Promise<void>((resolve, reject) => {
      const ack: PendingAck = { frame: JSON.stringify(message), repeat: "listen" in message, resolve, reject };
      const socket = this.ensureSocket();
      if (socket.readyState === OPEN) this.sendNow(socket, ack);
      else this.queued.push(ack);
    });
  }

  private sendNow(socket: SocketLike, ack: PendingAck): void {
    this.pending.push(ack);
    try {
      socket.send(ack.frame);
    } catch (err) {
      this.pending.pop();
      ack.reject(new TransportError(`event socket send failed: ${String(err)}`));
    }
  }

  private ensureSocket(): SocketLike {
    if (this.socket) return this.socket;
    const socket = this.factory();
    this.socket = socket;
    socket.onopen = () => {
      this.attempt = 0;
      // Listens of live subscriptions first, so a reconnect misses nothing
      // that a new subscription would see.
      for (const event of this.handlers.keys()) {
        const frame = JSON.stringify({ listen: event });
        this.sendNow(socket, { frame, repeat: false, resolve: () => undefined, reject: () => undefined });
      }
      const queued = this.queued;
      this.queued = [];
      for (const ack of queued) this.sendNow(socket, ack);
    };
    socket.onmessage = (ev) => this.onMessage(ev.data);
    socket.onerror = () => undefined;
    socket.onclose = () => this.onClose(socket);
    return socket;
  }

  private onMessage(data: unknown): void {
    let message: unknown;
    try {
      message = JSON.parse(typeof data === "string" ? data : String(data));
    } catch {
      return;
    }
    if (!message || typeof message !== "object") return;
    const record = message as Record<string, unknown>;
    // Acknowledgements carry "ack" (and the event name); refusals "error".
    if (typeof record.event === "string" && !("ack" in record) && !("error" in record)) {
      const set = this.handlers.get(record.event);
      if (!set) return;
      for (const handler of [...set]) {
        try {
          handler(record.payload ?? null);
        } catch (err) {
          console.error("Event handler failed:", err);
        }
      }
      return;
    }
    // Anything else answers the oldest request still waiting.
    const ack = this.pending.shift();
    if (!ack) return;
    if ("error" in record) ack.reject(typeof record.error === "string" ? record.error : JSON.stringify(record.error));
    else ack.resolve();
  }

  private onClose(socket: SocketLike): void {
    if (this.socket !== socket) return;
    this.socket = null;
    // Requests sent on the lost socket are sent again on the next one.
    const lost = this.pending.filter((p) => p.repeat);
    for (const p of this.pending) if (!p.repeat) p.resolve();
    this.queued = [...lost, ...this.queued];
    this.pending = [];
    if (this.closed) return;
    const wanted = this.handlers.size > 0 || this.queued.length > 0;
    if (!wanted) return;
    const delay = this.retryDelays[Math.min(this.attempt, this.retryDelays.length - 1)];
    this.attempt += 1;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (!this.closed && !this.socket) this.ensureSocket();
    }, delay);
  }
}

// Answered by the bridge itself: a ticket that opens /events once, as this
// window (a WebSocket cannot carry the secret's header).
export const EVENT_TICKET_COMMAND = "bridge:event_ticket";

const CONNECTING = 0;
const CLOSED = 3;

// A socket that first fetches its one-time ticket over /ipc and then opens
// the real socket with it; a failed ticket request closes it, so the event
// socket above retries as after any loss.
export class TicketedSocket implements SocketLike {
  readyState = CONNECTING;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  private socket: SocketLike | null = null;
  private ended = false;

  constructor(ticket: () => Promise<string>, open: (ticket: string) => SocketLike) {
    ticket().then(
      (value) => {
        if (this.ended) return;
        const socket = open(value);
        this.socket = socket;
        socket.onopen = (ev) => {
          this.readyState = OPEN;
          this.onopen?.(ev);
        };
        socket.onmessage = (ev) => this.onmessage?.(ev);
        socket.onerror = (ev) => this.onerror?.(ev);
        socket.onclose = (ev) => this.end(ev);
      },
      (err) => this.end({ reason: String(err) }),
    );
  }

  send(data: string): void {
    if (!this.socket || this.readyState !== OPEN) throw new TransportError("event socket not open");
    this.socket.send(data);
  }

  close(): void {
    this.ended = true;
    this.readyState = CLOSED;
    this.socket?.close();
  }

  private end(ev: unknown): void {
    if (this.ended) return;
    this.ended = true;
    this.readyState = CLOSED;
    this.onclose?.(ev);
  }
}

function browserSocket(): SocketLike {
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  return new TicketedSocket(
    async () => String(await bridgeInvoke(EVENT_TICKET_COMMAND, {})),
    (ticket) =>
      new WebSocket(`${scheme}://${location.host}/events?ticket=${encodeURIComponent(ticket)}`) as unknown as SocketLike,
  );
}

let events: EventSocket | null = null;

export const bridgeTransport: Transport = {
  invoke: (cmd, args) => bridgeInvoke(cmd, args),
  subscribe: (event, handler) => {
    events ??= new EventSocket(browserSocket);
    return events.subscribe(event, handler);
  },
};

// ---- the transport in use ---------------------------------------------------

let current: Transport = bridgeTransport;

// Tests replace the bridge with a recording fake.
export function setTransport(transport: Transport): void {
  current = transport;
}

export function resetTransport(): void {
  current = bridgeTransport;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return current.invoke(cmd, args) as Promise<T>;
}

export function subscribe(event: string, handler: EventHandler): Promise<Unsubscribe> {
  return current.subscribe(event, handler);
}

// ---- device storage and shell facts ----------------------------------------

// The shell commands of the device-storage file in the data directory.
export const STORAGE_COMMANDS = {
  getAll: "plugin:storage|read_all",
  set: "plugin:storage|set",
  remove: "plugin:storage|remove",
} as const;

// Per-device values (theme, control-plane address and token, organisation
// session, analysis logs, provider health). The port changes per launch and
// web storage is per origin, so the shell keeps them; the page reads them
// all once before the root view renders and then writes through.
class DeviceStorage {
  private values = new Map<string, string>();
  private loaded = false;

  async load(): Promise<void> {
    try {
      const all = await invoke<Record<string, unknown> | null>(STORAGE_COMMANDS.getAll, {});
      this.values.clear();
      for (const [key, value] of Object.entries(all ?? {})) {
        if (typeof value === "string") this.values.set(key, value);
      }
    } catch (err) {
      console.warn("Device storage unavailable:", err);
    }
    this.loaded = true;
  }

  get isLoaded(): boolean {
    return this.loaded;
  }

  get(key: string): string | null {
    return this.values.get(key) ?? null;
  }

  set(key: string, value: string): void {
    this.values.set(key, value);
    this.track(invoke(STORAGE_COMMANDS.set, { key, value }));
  }

  remove(key: string): void {
    this.values.delete(key);
    this.track(invoke(STORAGE_COMMANDS.remove, { key }));
  }

  // Writes still on their way to the shell.
  private inFlight = new Set<Promise<unknown>>();

  private track(write: Promise<unknown>): void {
    const done = write.catch((err) => console.warn("Device storage write failed:", err)).finally(() => this.inFlight.delete(done));
    this.inFlight.add(done);
  }

  // Resolves once every write made so far has reached the shell (or
  // failed), for a page about to reload with what it stored.
  async written(): Promise<void> {
    await Promise.all([...this.inFlight]);
  }

  keys(): string[] {
    return [...this.values.keys()];
  }
}

export const deviceStorage = new DeviceStorage();

export interface ShellInfo {
  // "main" or "talk-orb".
  label: string;
  // Whether the shell shows native windows (false in a plain browser).
  nativeWindows: boolean;
}

// Whether the shell can show more than the one window (false when the app
// serves a plain browser tab).
export const NATIVE_WINDOWS_COMMAND = "plugin:app|supports_multiple_windows";

// The window label comes from the page's address: the shell loads the
// talk-orb window with `window=talk-orb`; every other page is `main`.
function labelFromAddress(): string {
  try {
    return new URLSearchParams(location.search).get("window") === "talk-orb" ? "talk-orb" : "main";
  } catch {
    return "main";
  }
}

export const shellInfo: ShellInfo = { label: labelFromAddress(), nativeWindows: false };

export async function loadShellInfo(): Promise<ShellInfo> {
  shellInfo.label = labelFromAddress();
  try {
    shellInfo.nativeWindows = (await invoke<boolean>(NATIVE_WINDOWS_COMMAND, {})) === true;
  } catch {
    shellInfo.nativeWindows = false;
  }
  return shellInfo;
}

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version", {});
}
