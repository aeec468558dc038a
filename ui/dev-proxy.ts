import type { ProxyOptions } from "vite";

// Builds Vite's proxy table from the address the app prints at start
// ("http://127.0.0.1:<port>/?token=<secret>"). The bridge refuses foreign
// Host and Origin headers, so both are rewritten to the app's own, and the
// secret travels in the X-Quenza-Token header, as the page itself sends it.
export function devProxy(address: string | undefined): Record<string, ProxyOptions> {
  if (!address) return {};
  const url = new URL(address);
  const token = url.searchParams.get("token") ?? "";
  const target = `${url.protocol}//${url.host}`;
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
