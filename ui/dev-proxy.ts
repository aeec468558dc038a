import type { ProxyOptions } from "vite";

// Builds Vite's proxy table from an address the app printed
// ("http://127.0.0.1:<port>/?code=<code>"): its single-use code is traded for
// the window secret once, as the page itself does, and the secret travels in
// the X-Quenza-Token header of every forwarded call. The bridge refuses
// foreign Host and Origin headers, so both are rewritten to the app's own.
export async function devProxy(
  address: string | undefined,
  fetchImpl: typeof fetch = fetch,
): Promise<Record<string, ProxyOptions>> {
  if (!address) return {};
  const url = new URL(address);
  const target = `${url.protocol}//${url.host}`;
  const response = await fetchImpl(`${target}/page-code`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code: url.searchParams.get("code") ?? "" }),
  });
  const answer = await response.text();
  if (!response.ok) throw new Error(`QUENZA_DEV_URL ${address}: ${answer}`);
  const token = String((JSON.parse(answer) as { secret?: unknown }).secret ?? "");
  const headers = { "X-Quenza-Token": token, Origin: target };
  return {
    "/ipc": { target, changeOrigin: true, headers },
    "/events": { target: target.replace(/^http/, "ws"), ws: true, changeOrigin: true, headers },
    // The model files carry the secret in their path: the development page's
    // own is replaced by the app's.
    "/model-files": {
      target,
      changeOrigin: true,
      headers: { Origin: target },
      rewrite: (path: string) => path.replace(/^\/model-files\/[^/]*\//, `/model-files/${token}/`),
    },
  };
}
