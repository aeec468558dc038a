// The update check against the maker's download site: its version file, the
// version comparison and the download address.
import { appVersion } from "../api/shellInfo";
import { invoke } from "../api/transport";

export interface UpdateInfo {
  version: string;
  notes?: string;
  website?: string;
}

export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;
export const DOWNLOAD_SITE_COMMAND = "plugin:app|download_site";

function versionParts(text: string): number[] {
  const bare = text.startsWith("v") || text.startsWith("V") ? text.slice(1) : text;
  return bare.split(".").map((part) => {
    const digits = /^\d*/.exec(part)?.[0] ?? "";
    const n = digits === "" ? 0 : Number.parseInt(digits, 10);
    return Number.isFinite(n) ? n : 0;
  });
}

// Whether `offered` is a later version than `current`: dot-separated parts
// compared as numbers from the left, a missing part counting as 0.
export function isNewerVersion(current: string, offered: string): boolean {
  const a = versionParts(current);
  const b = versionParts(offered);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (y !== x) return y > x;
  }
  return false;
}

function absoluteHttp(text: string): boolean {
  try {
    const url = new URL(text);
    return (url.protocol === "http:" || url.protocol === "https:") && url.host !== "";
  } catch {
    return false;
  }
}

// The page the "Download" button opens. The version file comes from outside,
// so its `website` is used only when it is an absolute http(s) address.
export function downloadAddress(site: string, info: UpdateInfo): string {
  const website = typeof info.website === "string" ? info.website.trim() : "";
  const base = website && absoluteHttp(website) ? website : site;
  return `${base.replace(/\/+$/, "")}/#download`;
}

export function dismissedKey(version: string): string {
  return `quenza.updateBanner.dismissed.${version}`;
}

export function readDismissed(version: string): boolean {
  try {
    return window.sessionStorage.getItem(dismissedKey(version)) !== null;
  } catch {
    return false;
  }
}

export function writeDismissed(version: string): void {
  try {
    window.sessionStorage.setItem(dismissedKey(version), "1");
  } catch {
    // Without session storage the dismissal lasts while the notice is shown.
  }
}

export async function currentVersion(): Promise<string> {
  try {
    const v = await appVersion();
    return typeof v === "string" && v !== "" ? v : "0.0.0";
  } catch {
    return "0.0.0";
  }
}

let site: Promise<string> | null = null;

// The download site's base address, as the shell is configured.
export function downloadSite(): Promise<string> {
  site ??= invoke<string>(DOWNLOAD_SITE_COMMAND, {})
    .then((s) => (typeof s === "string" ? s.replace(/\/+$/, "") : ""))
    .catch(() => {
      site = null;
      return "";
    });
  return site;
}

export type VersionFileResult = { kind: "keep" } | { kind: "none" } | { kind: "file"; info: UpdateInfo };

// Reads the version file. "keep": a failure status or a file without a
// version, which leave the notice as it was; "none": unreachable or not JSON.
export async function fetchVersionFile(base: string, now: number): Promise<VersionFileResult> {
  if (!base) return { kind: "none" };
  try {
    const response = await fetch(`${base}/downloads/version.json?t=${now}`, { cache: "no-store" });
    if (!response.ok) return { kind: "keep" };
    const body = (await response.json()) as Record<string, unknown> | null;
    if (!body || typeof body !== "object" || typeof body.version !== "string" || body.version === "") return { kind: "keep" };
    const info: UpdateInfo = { version: body.version };
    if (typeof body.notes === "string" && body.notes !== "") info.notes = body.notes;
    if (typeof body.website === "string") info.website = body.website;
    return { kind: "file", info };
  } catch {
    return { kind: "none" };
  }
}
