// The sign-in screen's logic: account types, the two account servers, the
// public control-plane calls, the Google flow and how an answer becomes the
// signed-in session.
import { audienceForKind, isWorkspaceKind, type WorkspaceKind } from "../shared/workspace";
import {
  BUILT_IN_CONTROL_PLANE_URL,
  controlPlaneBaseUrl,
  controlPlaneRequest,
  getControlPlaneToken,
  openExternal,
  setControlPlaneToken,
} from "../shared/controlPlane";
import { useOrgSessionStore } from "../shared/orgSession";
export { checkControlPlaneHealth, googleSignInEnabled } from "../shared/controlPlane";
import { deviceStorage } from "../api/deviceStorage";

export type AccountTypeId = "personal" | "smb" | "school" | "it";

export interface AccountType {
  id: AccountTypeId;
  title: string;
  hint: string;
  benefit: string;
  role: string;
  segment: WorkspaceKind;
}

export const accountTypes: readonly AccountType[] = [
  { id: "personal", title: "Personal", hint: "Notes & receipts", benefit: "Private knowledge for you — notes, receipts, everyday docs.", role: "member", segment: "personal" },
  { id: "smb", title: "Business", hint: "Company docs", benefit: "Excel, PDFs, and bills your team can ask about.", role: "member", segment: "smb" },
  { id: "school", title: "School", hint: "Classes & syllabi", benefit: "Ground answers in class materials and syllabi.", role: "teacher", segment: "school" },
  { id: "it", title: "IT company", hint: "Git · Confluence", benefit: "Connect repos and docs for engineering answers.", role: "member", segment: "it" },
];

export const accountType = (id: AccountTypeId | null | undefined): AccountType =>
  accountTypes.find((t) => t.id === id) ?? accountTypes[0];

export const GOOGLE_POLL_MS = 1200;
export const GOOGLE_LIMIT_MS = 120_000;

// The account server: this device's own service (the built-in address), or
// a team server at the address the user typed.
export type ServerChoice = "device" | "team";

const withoutSlash = (s: string) => (s.endsWith("/") ? s.slice(0, -1) : s);

export const serverChoice = (base: string): ServerChoice =>
  withoutSlash(base) === withoutSlash(BUILT_IN_CONTROL_PLANE_URL) ? "device" : "team";

// The team server's address, kept while this device's service is chosen so
// that choosing the team server again offers it.
export const SERVER_CHOICE_KEY = "quenza.serverChoice.v1";

export function rememberedTeamAddress(): string {
  let kept: string | null = null;
  try {
    kept = deviceStorage.get(SERVER_CHOICE_KEY);
  } catch {
    return "";
  }
  if (!kept) return "";
  try {
    const parsed = JSON.parse(kept) as { teamAddress?: unknown };
    return typeof parsed.teamAddress === "string" ? parsed.teamAddress : "";
  } catch {
    return "";
  }
}

export function rememberServerChoice(choice: ServerChoice, teamAddress: string): void {
  try {
    deviceStorage.set(SERVER_CHOICE_KEY, JSON.stringify({ choice, teamAddress }));
  } catch {
    // The address in use is stored anyway; only the offered one is lost.
  }
}

// Reloads the document (its content policy names the servers it may reach);
// an object so that tests can watch it.
export const documentReload = { run: (): void => window.location.reload() };

function hostOf(address: string): string {
  try {
    return new URL(address).host;
  } catch {
    return address;
  }
}

export function serverLabel(choice: ServerChoice, base: string): string {
  if (choice === "device") {
    let port = "";
    try {
      port = new URL(BUILT_IN_CONTROL_PLANE_URL).port;
    } catch {
      // shown without a port
    }
    return port ? `This device (:${port})` : "This device";
  }
  return `Team server (${hostOf(base)})`;
}

export type Reachable = "unknown" | "yes" | "no";

export function statusLine(label: string, reachable: Reachable, google: boolean): string {
  if (reachable === "unknown") return `Checking ${label}…`;
  if (reachable === "no") return `${label} offline`;
  return google ? `${label} · Google ready` : `${label} · email login`;
}


type JsonBody = Record<string, unknown>;

// The public calls answer JSON; a body that is not JSON rejects with the
// parse error's text.
async function readBody(response: Response): Promise<JsonBody> {
  const text = await response.text();
  const parsed: unknown = JSON.parse(text);
  return parsed && typeof parsed === "object" ? (parsed as JsonBody) : {};
}

async function publicPost(path: string, body: JsonBody, fallback: string): Promise<JsonBody> {
  const response = await fetch(controlPlaneBaseUrl() + path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const answer = await readBody(response);
  if (!response.ok) throw new Error(typeof answer.error === "string" && answer.error ? answer.error : fallback);
  return answer;
}

export interface AuthResult {
  token?: string | null;
  role?: string | null;
  user?: { id?: string; email?: string; displayName?: string; display_name?: string; segment?: string } | null;
  org?: { id?: string; name?: string; segment?: string; membersCanViewCompanyKb?: boolean } | null;
  membersCanViewCompanyKb?: boolean | null;
  [key: string]: unknown;
}

export interface SignUpRequest {
  email: string;
  password: string;
  displayName: string;
  segment: string;
  orgName: string;
}

export async function signUp(request: SignUpRequest): Promise<AuthResult> {
  const result = (await publicPost("/auth/signup", { ...request }, "Signup failed")) as AuthResult;
  setControlPlaneToken(typeof result.token === "string" ? result.token : null);
  return result;
}

export async function signInWithPassword(email: string, password: string): Promise<AuthResult> {
  const result = (await publicPost("/auth/login", { email, password }, "Login failed")) as AuthResult;
  setControlPlaneToken(typeof result.token === "string" ? result.token : null);
  return result;
}

export async function googleStart(segment: string, orgName?: string): Promise<{ state: string; url: string }> {
  const body: JsonBody = { segment };
  if (orgName) body.orgName = orgName;
  const answer = await publicPost("/auth/google/start", body, "Google start failed");
  return { state: String(answer.state ?? ""), url: String(answer.url ?? "") };
}

export async function googlePoll(state: string): Promise<JsonBody> {
  const response = await fetch(`${controlPlaneBaseUrl()}/auth/google/poll?state=${encodeURIComponent(state)}`);
  if (response.status === 404) return { status: "missing" };
  return readBody(response);
}

// What the user typed that an answer may lack.
export interface Typed {
  type: AccountTypeId | null;
  name: string;
  orgName: string;
}

const KNOWN_ROLES = new Set(["member", "admin", "teacher", "student", "support"]);

export async function applyAuthResult(result: AuthResult, typed: Typed): Promise<void> {
  setControlPlaneToken(typeof result.token === "string" && result.token ? result.token : null);
  const type = accountType(typed.type);
  const user = result.user ?? {};
  const org = result.org ?? undefined;
  const role = typeof result.role === "string" && KNOWN_ROLES.has(result.role) ? result.role : type.role;
  const given = org?.segment || user.segment;
  const segment = isWorkspaceKind(given) ? given : type.segment;
  const shared = "membersCanViewCompanyKb" in result ? result.membersCanViewCompanyKb : org?.membersCanViewCompanyKb;
  await useOrgSessionStore.getState().login({
    email: user.email ?? "",
    name: user.displayName || user.display_name || typed.name,
    role,
    segment,
    audience: audienceForKind(segment),
    companyName: org?.name || typed.orgName,
    orgId: org?.id,
    userId: user.id,
    membersCanViewCompanyKb: shared === true,
  });
}

// A session on this device alone: no server, no token, the password unused.
export async function startLocalSession(email: string, typed: Typed): Promise<void> {
  const type = accountType(typed.type);
  const name = typed.name.trim();
  const company = typed.orgName.trim() || name || (type.id === "personal" ? "Personal" : "Workspace");
  await useOrgSessionStore.getState().login({
    email: email.trim(),
    name: name || type.title,
    role: type.role,
    segment: type.segment,
    audience: audienceForKind(type.segment),
    companyName: company,
  });
}

export const GOOGLE_EXPIRED = "Google sign-in expired";
export const GOOGLE_TIMED_OUT = "Google sign-in timed out — try again";

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Opens Google's consent page and polls the service until it knows the
// outcome or two minutes have passed.
export async function runGoogleSignIn(segment: string, orgName: string, typed: Typed): Promise<void> {
  const { state, url } = await googleStart(segment, orgName.trim() || undefined);
  await openExternal(url, { fallback: true });
  const opened = Date.now();
  while (Date.now() - opened < GOOGLE_LIMIT_MS) {
    await wait(GOOGLE_POLL_MS);
    const answer = await googlePoll(state);
    const status = answer.status;
    if (status === "pending") continue;
    if (status === "error") throw new Error(typeof answer.error === "string" ? answer.error : "Google sign-in failed");
    if (status === "missing") throw new Error(GOOGLE_EXPIRED);
    await applyAuthResult(answer as AuthResult, typed);
    return;
  }
  throw new Error(GOOGLE_TIMED_OUT);
}

// ---- the account's privacy and data section

export const EXPORT_DONE =
  "Export downloaded. Local desktop knowledge files are not included — copy those from your device separately.";

export function exportFileName(now: Date = new Date()): string {
  return `quenza-data-export-${now.toISOString().slice(0, 10)}.json`;
}

export async function exportMyData(download: (name: string, blob: Blob) => void): Promise<void> {
  if (!getControlPlaneToken()) throw new Error("Sign in required");
  const data = await controlPlaneRequest<unknown>("/me/data-export");
  download(exportFileName(), new Blob([JSON.stringify(data, null, 2)], { type: "application/json" }));
}

export function downloadBlob(name: string, blob: Blob): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export async function deleteAccount(confirm: string, password: string, email: string): Promise<void> {
  if (confirm !== "DELETE") throw new Error("Type DELETE to confirm");
  const body: JsonBody = { confirm: "DELETE" };
  if (password !== "") body.password = password;
  const address = email.trim() || useOrgSessionStore.getState().session?.userEmail || "";
  if (address) body.email = address;
  await controlPlaneRequest("/me/delete-account", { method: "POST", body: JSON.stringify(body) });
}
