// Commands over the app's loopback bridge: `POST /ipc` {"cmd","args"} with
// the window secret in `X-Quenza-Token`, answered with {"ok"} or {"error"}.
import { currentWindowSecret } from "./windowSecret";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// A failure of the bridge itself (no connection, refused secret, bad
// answer), as opposed to a command's own rejection, which is always the
// back end's text as a plain string.
export class TransportError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "TransportError";
  }
}

export async function bridgeInvoke(
  cmd: string,
  args: Record<string, unknown>,
  fetchImpl: typeof fetch = fetch,
  secret: string = currentWindowSecret(),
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
