import type { EventHandler, Unsubscribe } from "../api/events";
import type { Transport } from "../api/transport";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Log = Array<{ kind: "listen" | "ack" | "unlisten" | "invoke"; name: string }>;

// A recording stand-in for the bridge. Subscriptions are acknowledged at
// once, or held until `ack()` when created with manualAcks; commands answer
// with the result of `respond`, which may throw the back end's text.
export class FakeTransport implements Transport {
  calls: Call[] = [];
  log: Log = [];
  private listeners = new Map<string, Set<EventHandler>>();
  private held: Array<() => void> = [];
  refuse = new Set<string>();
  respond: (call: Call) => unknown | Promise<unknown> = () => null;

  constructor(private readonly manualAcks = false) {}

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const call = { cmd, args };
    this.calls.push(call);
    this.log.push({ kind: "invoke", name: cmd });
    return Promise.resolve().then(() => this.respond(call));
  }

  subscribe(event: string, handler: EventHandler): Promise<Unsubscribe> {
    this.log.push({ kind: "listen", name: event });
    if (this.refuse.has(event)) return Promise.reject(`listener refused: ${event}`);
    return new Promise((resolve) => {
      const done = () => {
        this.log.push({ kind: "ack", name: event });
        let set = this.listeners.get(event);
        if (!set) this.listeners.set(event, (set = new Set()));
        const entry: EventHandler = (p) => handler(p);
        set.add(entry);
        resolve(() => {
          if (set!.delete(entry)) this.log.push({ kind: "unlisten", name: event });
        });
      };
      if (this.manualAcks) this.held.push(done);
      else done();
    });
  }

  // Acknowledges the oldest subscription still waiting.
  ack(): boolean {
    const next = this.held.shift();
    next?.();
    return next !== undefined;
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listening(): string[] {
    return [...this.listeners.entries()].filter(([, s]) => s.size > 0).map(([e]) => e);
  }

  subscribedEvents(): string[] {
    return this.log.filter((l) => l.kind === "listen").map((l) => l.name);
  }
}

// Lets queued promise continuations run.
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

// Lets queued work run until the condition holds.
export async function until(condition: () => boolean, what: string): Promise<void> {
  for (let i = 0; i < 500; i++) {
    if (condition()) return;
    await settle(1);
  }
  throw new Error(`never happened: ${what}`);
}
