// The window secret: what every call to the app carries in `X-Quenza-Token`.
// A native window is handed it; a browser tab trades its address's one-time
// code for a page session that stands where the secret would.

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
