// How the page reaches the control plane (accounts, organisations, team
// chat, vault): the base address, the bearer token, JSON requests and how
// failures become texts. The address and token are per-device values in the
// shell's device file; the token is never logged or put into an address.
import { deviceStorage } from "../api/deviceStorage";
import { invoke } from "../api/transport";

export const CP_URL_KEY = "quenza-cp-url";
export const CP_TOKEN_KEY = "quenza-cp-token-v1";
export const BUILT_IN_CONTROL_PLANE_URL: string = __QUENZA_CONTROL_PLANE_URL__;

function readKey(key: string): string | null {
  try {
    return deviceStorage.get(key);
  } catch {
    return null;
  }
}

function writeKey(key: string, value: string | null): void {
  try {
    if (value === null) deviceStorage.remove(key);
    else deviceStorage.set(key, value);
  } catch {
    // A value that cannot be remembered is asked for again next time.
  }
}

const trimAddress = (text: string) => {
  const t = text.trim();
  return t.endsWith("/") ? t.slice(0, -1) : t;
};

// Hosts where plain http stays on this machine or the local network:
// loopback, the private IPv4 ranges, link-local, IPv6 unique-local and
// .local names.
function onLocalNetwork(host: string): boolean {
  const name = host.toLowerCase();
  if (name === "localhost" || name.endsWith(".localhost") || name.endsWith(".local")) return true;
  if (name.startsWith("[")) {
    const v6 = name.slice(1, -1);
    return v6 === "::1" || /^f[cd][0-9a-f]{2}:/.test(v6) || /^fe[89ab][0-9a-f]:/.test(v6);
  }
  const parts = name.split(".").map(Number);
  if (parts.length !== 4 || parts.some((n) => !Number.isInteger(n) || n < 0 || n > 255)) return false;
  const [a, b] = parts;
  return a === 127 || a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
}

// Why an account-server address cannot be used, or null when it can. Plain
// http would carry passwords and the token in clear, so beyond this machine
// and the local network it must be https.
export function controlPlaneUrlProblem(address: string): string | null {
  let url: URL;
  try {
    url = new URL(address.trim());
  } catch {
    return "Enter the server's full address, starting with https:// or http://.";
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return "The server's address must start with https:// or http://.";
  if (url.username || url.password) return "The server's address must not hold a user name or password.";
  if (url.search || url.hash) return "The server's address must not hold a query or fragment.";
  if (url.protocol === "http:" && !onLocalNetwork(url.hostname))
    return "A server beyond this device and the local network needs an https:// address.";
  return null;
}

export function isUsableControlPlaneUrl(address: string): boolean {
  return controlPlaneUrlProblem(address) === null;
}

export function controlPlaneBaseUrl(): string {
  const stored = readKey(CP_URL_KEY);
  if (!stored || stored.trim() === "") return BUILT_IN_CONTROL_PLANE_URL;
  const address = trimAddress(stored);
  if (!isUsableControlPlaneUrl(address)) {
    console.warn("Ignoring control-plane address without HTTPS:", address);
    return BUILT_IN_CONTROL_PLANE_URL;
  }
  return address;
}

// A new address drops the token, so that it never travels to another service.
export function setControlPlaneBaseUrl(address: string): void {
  const next = trimAddress(address ?? "");
  writeKey(CP_URL_KEY, next === "" ? null : next);
  writeKey(CP_TOKEN_KEY, null);
}

export function getControlPlaneToken(): string | null {
  const token = readKey(CP_TOKEN_KEY);
  return token ? token : null;
}

export function setControlPlaneToken(token: string | null | undefined): void {
  writeKey(CP_TOKEN_KEY, token ? token : null);
}

// A path with ids: each id is one encoded segment, so an id cannot reach
// another path ("a/../b" stays one segment).
export function cpPath(base: string, ...ids: string[]): string {
  return base + ids.map((id) => `/${encodeURIComponent(id)}`).join("");
}

export interface ControlPlaneOptions {
  method?: string;
  body?: string;
  headers?: Record<string, string>;
}

async function readJson(response: Response): Promise<Record<string, unknown>> {
  try {
    const parsed: unknown = JSON.parse(await response.text());
    return parsed && typeof parsed === "object" ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

// The authenticated JSON request. Rejects with "Not signed in to control
// plane" without a token (nothing is sent), the service's own `error` text,
// "Request failed (<status>)", or the web view's text when it cannot reach
// the service. No time-out.
export async function controlPlaneRequest<T = Record<string, unknown>>(
  path: string,
  options: ControlPlaneOptions = {},
): Promise<T> {
  const token = getControlPlaneToken();
  if (!token) throw new Error("Not signed in to control plane");
  const headers = new Headers({ Authorization: `Bearer ${token}`, "Content-Type": "application/json" });
  for (const [name, value] of Object.entries(options.headers ?? {})) headers.set(name, value);
  const response = await fetch(controlPlaneBaseUrl() + path, {
    method: options.method ?? "GET",
    body: options.body,
    headers,
  });
  const body = await readJson(response);
  if (!response.ok) {
    const error = body.error;
    throw new Error(typeof error === "string" && error !== "" ? error : `Request failed (${response.status})`);
  }
  return body as T;
}

// The signed-in user's workspace as the service knows it, or null without a
// token or a 2xx answer; a transport failure rejects.
export async function fetchMe(): Promise<Record<string, unknown> | null> {
  const token = getControlPlaneToken();
  if (!token) return null;
  const response = await fetch(`${controlPlaneBaseUrl()}/me`, { headers: { Authorization: `Bearer ${token}` } });
  if (!response.ok) return null;
  return readJson(response);
}

const REVOKE_WAIT_MS = 2500;

// Asks the service to end the stored token's session, so that a copy of the
// token left anywhere stops working. Waits at most 2,500 ms and never
// rejects: an unreachable or slow service must not hold up a sign-out, which
// drops the token on this device in any case.
export async function revokeControlPlaneToken(): Promise<void> {
  const token = getControlPlaneToken();
  if (!token) return;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REVOKE_WAIT_MS);
  try {
    const response = await fetch(`${controlPlaneBaseUrl()}/auth/logout`, {
      method: "POST",
      body: "{}",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      signal: abort.signal,
    });
    if (!response.ok && response.status !== 401) console.warn("Sign-out at the control plane failed:", response.status);
  } catch (err) {
    console.warn("Could not reach the control plane to sign out:", err);
  } finally {
    clearTimeout(timer);
  }
}

// Opens an address in the user's browser. With `fallback`, a refusal or
// failure of the shell opens http(s) addresses in a new web-view window.
export async function openExternal(url: string, { fallback = false }: { fallback?: boolean } = {}): Promise<void> {
  try {
    await invoke("plugin:shell|open", { path: url });
  } catch (err) {
    if (!fallback || !/^https?:\/\//i.test(url)) throw err;
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

// A public flag of the service, false when it does not answer in time.
const CHECK_TIMEOUT_MS = 2500;

async function getJsonFlag(path: string, flag: string): Promise<boolean> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), CHECK_TIMEOUT_MS);
  try {
    const response = await fetch(controlPlaneBaseUrl() + path, { signal: abort.signal });
    if (!response.ok) return false;
    const body = (await response.json()) as Record<string, unknown> | null;
    return body?.[flag] === true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

export const checkControlPlaneHealth = () => getJsonFlag("/health", "ok");
export const googleSignInEnabled = () => getJsonFlag("/auth/google/status-config", "enabled");
