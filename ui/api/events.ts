// Events over one WebSocket per window at `/events`, opened with a one-time
// ticket from /ipc; each listen and unlisten request is acknowledged in the
// order it was sent.
import { bridgeInvoke, TransportError } from "./ipc";

export type EventHandler = (payload: unknown) => void;
export type Unsubscribe = () => void;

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

// This window's event socket: a ticket over /ipc, then /events on the
// page's own host.
export function browserSocket(): SocketLike {
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  return new TicketedSocket(
    async () => String(await bridgeInvoke(EVENT_TICKET_COMMAND, {})),
    (ticket) =>
      new WebSocket(`${scheme}://${location.host}/events?ticket=${encodeURIComponent(ticket)}`) as unknown as SocketLike,
  );
}
