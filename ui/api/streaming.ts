// Streaming calls: every event of a call is subscribed, each subscription
// awaited, before the command is sent, so no event of the call is missed;
// the terminal events and a rejected command end every subscription.
import { type EventHandler, type Unsubscribe } from "./events";
import { invoke, subscribe } from "./transport";

export interface KbSyncProgress {
  step: string;
  message: string;
}

export interface StreamSub {
  event: string;
  handler: EventHandler;
  // The call has ended once this event has been handled.
  terminal?: boolean;
}

export async function streamCall(
  subs: StreamSub[],
  cmd: string,
  args: Record<string, unknown>,
): Promise<Unsubscribe> {
  const ends: Unsubscribe[] = [];
  let ended = false;
  const endAll: Unsubscribe = () => {
    if (ended) return;
    ended = true;
    for (const end of ends.splice(0)) end();
  };

  try {
    for (const s of subs) {
      const end = await subscribe(s.event, (payload) => {
        if (ended) return;
        s.handler(payload);
        if (s.terminal) endAll();
      });
      if (ended) end();
      else ends.push(end);
    }
  } catch (err) {
    endAll();
    throw err;
  }

  try {
    await invoke(cmd, args);
  } catch (err) {
    endAll();
    throw err;
  }
  return endAll;
}

// The shared-repository commands report `kb-sync-progress` while they run;
// the subscription exists only when someone listens and ends with the call.
export async function withKbProgress<T>(
  cmd: string,
  args: Record<string, unknown>,
  onProgress?: (progress: KbSyncProgress) => void,
): Promise<T> {
  if (!onProgress) return invoke<T>(cmd, args);
  const end = await subscribe("kb-sync-progress", (payload) => onProgress(payload as KbSyncProgress));
  try {
    return await invoke<T>(cmd, args);
  } finally {
    end();
  }
}
