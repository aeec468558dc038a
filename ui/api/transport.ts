// The transport in use: the app's loopback bridge (commands over /ipc,
// events over one socket), or in tests a recording fake.
import { browserSocket, EventSocket, type EventHandler, type Unsubscribe } from "./events";
import { bridgeInvoke } from "./ipc";

export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  subscribe(event: string, handler: EventHandler): Promise<Unsubscribe>;
}

let events: EventSocket | null = null;

// The app's own: commands over /ipc, every subscription on one socket.
export const bridgeTransport: Transport = {
  invoke: (cmd, args) => bridgeInvoke(cmd, args),
  subscribe: (event, handler) => {
    events ??= new EventSocket(browserSocket);
    return events.subscribe(event, handler);
  },
};

let current: Transport = bridgeTransport;

// Tests replace the bridge with a recording fake.
export function setTransport(transport: Transport): void {
  current = transport;
}

export function resetTransport(): void {
  current = bridgeTransport;
}

// The transport commands go to now; a caller that sends later keeps it.
export function currentTransport(): Transport {
  return current;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return current.invoke(cmd, args) as Promise<T>;
}

export function subscribe(event: string, handler: EventHandler): Promise<Unsubscribe> {
  return current.subscribe(event, handler);
}
