// The key checks of the provider usage report, shared by the Providers and
// Usage tabs so both show the same verdict from the same check.
import { create } from "zustand";
import { settingsCommands } from "./commands";

export interface ProviderUsageRow {
  provider: string;
  keySet?: boolean;
  ok?: boolean;
  summary?: string;
  detail?: string | null;
  used?: number | null;
  limit?: number | null;
  remaining?: number | null;
  unit?: string | null;
}

// Only these rows come from a request made with the saved key; the others
// say that a key is set and nothing more.
const CHECKED_BY_REQUEST: ReadonlySet<string> = new Set(["openai", "tavily"]);

export const NOT_CHECKED = "Saved \u2014 not checked";

export type KeyVerdict = { state: "none" } | { state: "unchecked" } | { state: "passed" } | { state: "failed"; text: string };

// A key counts as working only once a check with it has passed.
export function keyVerdict(provider: string, keyTyped: boolean, row: ProviderUsageRow | undefined): KeyVerdict {
  if (!keyTyped) return { state: "none" };
  if (!row || row.keySet !== true || !CHECKED_BY_REQUEST.has(provider)) return { state: "unchecked" };
  if (row.ok === true) return { state: "passed" };
  return { state: "failed", text: row.summary || "Key check failed" };
}

interface ChecksState {
  rows: ProviderUsageRow[];
  refresh: () => Promise<void>;
}

let asked = 0;

export const useProviderChecks = create<ChecksState>()((set) => ({
  rows: [],
  refresh: async () => {
    const ask = ++asked;
    try {
      const answer = await settingsCommands.fetchProviderUsage();
      // Only the newest answer counts: an older one may describe old keys.
      if (ask === asked && Array.isArray(answer)) set({ rows: answer as unknown as ProviderUsageRow[] });
    } catch (err) {
      console.warn("Provider usage fetch failed:", err);
    }
  },
}));
