// Usage: the panels the shell hands in (the knowledge storage choice, the
// account's privacy and data section) and the provider status panel (keys, usage and the last error each
// provider gave on this device).
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { CheckCircle2, Circle } from "lucide-react";
import { keyVerdict, NOT_CHECKED, useProviderChecks, type ProviderUsageRow } from "../providerChecks";
import { clearProviderHealth, listProviderHealth, type HealthProvider, type ProviderHealthNote } from "../providerHealth";
import { useSettingsStore } from "../settingsStore";
import { maskKey } from "../settingsViewStore";
import { Chip, Section } from "./parts";

const PROVIDERS: ReadonlyArray<{ id: HealthProvider; label: string; unlocks: string; key: "openaiApiKey" | "anthropicApiKey" | "googleApiKey" | "tavilyApiKey" }> = [
  { id: "openai", label: "OpenAI", unlocks: "Talk / Realtime / GPT models", key: "openaiApiKey" },
  { id: "anthropic", label: "Anthropic", unlocks: "Claude models", key: "anthropicApiKey" },
  { id: "google", label: "Google", unlocks: "Gemini models", key: "googleApiKey" },
  { id: "tavily", label: "Tavily", unlocks: "Ask-first web search", key: "tavilyApiKey" },
];

// Percent of the limit used, when the row reports a limit to measure by.
export function usagePercent(row: ProviderUsageRow): number | null {
  if (row.remaining === null || row.remaining === undefined) return null;
  if (typeof row.limit !== "number" || row.limit <= 0) return null;
  return Math.min(100, Math.round(((row.used ?? 0) / row.limit) * 100));
}

interface ProviderRowProps {
  provider: (typeof PROVIDERS)[number];
  apiKey: string;
  row: ProviderUsageRow | undefined;
  note: ProviderHealthNote | undefined;
  clearNote: () => void;
}

// One provider: its key (masked), whether it answered, its usage and the
// last error it gave.
function ProviderRow({ provider: p, apiKey: key, row, note, clearNote }: ProviderRowProps) {
  const masked = maskKey(key);
  const percent = row ? usagePercent(row) : null;
  const verdict = keyVerdict(p.id, key.trim() !== "", row);
  return (
    <div
      data-testid={`provider-row-${p.id}`}
      className={`space-y-1 rounded-md border p-2 text-sm ${note ? "border-amber-500/50 bg-amber-500/5" : "border-border"}`}
    >
      <div className="flex items-center gap-2">
        {verdict.state === "passed" ? <CheckCircle2 size={14} className="text-emerald-500" /> : <Circle size={14} className="text-muted-foreground" />}
        <span className="font-medium">{p.label}</span>
        <span className="text-xs text-muted-foreground" data-testid="provider-key">
          {masked ? `Key ${masked}` : "No key"}
        </span>
        {verdict.state !== "none" && (
          <span className="text-xs" data-testid="provider-verdict">
            {verdict.state === "passed" ? "Connected" : verdict.state === "failed" ? verdict.text : NOT_CHECKED}
          </span>
        )}
      </div>
      <div className="text-xs text-muted-foreground">{p.unlocks}</div>
      {row && (
        <>
          <div data-testid="provider-summary" className={`text-xs ${row.ok === false ? "text-warning" : ""}`}>
            {row.summary}
          </div>
          {row.detail && <div className="line-clamp-2 text-[11px] text-muted-foreground">{row.detail}</div>}
          {percent !== null && (
            <div className="h-1.5 w-full overflow-hidden rounded bg-secondary" role="progressbar" aria-valuenow={percent}>
              <div className="h-full bg-primary" style={{ width: `${percent}%` }} />
            </div>
          )}
        </>
      )}
      {note && (
        <div className="flex items-start gap-2 text-xs text-warning" data-testid="provider-note">
          <span className="line-clamp-3 flex-1" data-testid="provider-note-text">
            Last error ({new Date(note.at).toLocaleString()}): {note.message}
          </span>
          <button
            type="button"
            className="underline"
            onClick={clearNote}
          >
            Clear
          </button>
        </div>
      )}
    </div>
  );
}

function UnlockedModels() {
  const listed = useSettingsStore((s) => s.listedModels);
  const custom = useSettingsStore((s) => s.customModels);
  if (listed.length === 0 && custom.length === 0) return <p className="text-xs text-muted-foreground">None yet — add a provider key and Save.</p>;
  return (
    <div className="flex flex-wrap gap-1">
      {listed.map((m) => (
        <Chip key={m.id} title={m.id}>
          {(m.name || m.id) + (m.provider ? ` · ${m.provider}` : "")}
        </Chip>
      ))}
      {custom.map((m) => (
        <Chip key={m.id} title={m.id}>
          {`${m.name} · custom`}
        </Chip>
      ))}
    </div>
  );
}

function ProviderStatusPanel() {
  const openaiApiKey = useSettingsStore((s) => s.openaiApiKey);
  const anthropicApiKey = useSettingsStore((s) => s.anthropicApiKey);
  const googleApiKey = useSettingsStore((s) => s.googleApiKey);
  const tavilyApiKey = useSettingsStore((s) => s.tavilyApiKey);
  const keys = { openaiApiKey, anthropicApiKey, googleApiKey, tavilyApiKey };
  const rows = useProviderChecks((s) => s.rows);
  const [notes, setNotes] = useState<ProviderHealthNote[]>(() => listProviderHealth());

  const refresh = useCallback(() => {
    setNotes(listProviderHealth());
    void useProviderChecks.getState().refresh();
  }, []);
  useEffect(refresh, [refresh, openaiApiKey, anthropicApiKey, googleApiKey, tavilyApiKey]);

  return (
    <>
      <Section title="Provider keys" hint="Keys stay on this machine. Add or change them under Providers, then Save." testId="provider-status">
        {PROVIDERS.map((p) => (
          <ProviderRow
            key={p.id}
            provider={p}
            apiKey={keys[p.key]}
            row={rows.find((r) => r.provider === p.id)}
            note={notes.find((n) => n.provider === p.id)}
            clearNote={() => {
              clearProviderHealth(p.id);
              setNotes(listProviderHealth());
            }}
          />
        ))}
      </Section>
      <Section title="Unlocked models" hint="After you save a new key, models for that provider appear here." testId="unlocked-models">
        <UnlockedModels />
      </Section>
    </>
  );
}

export function UsageTab({ usageExtras }: { usageExtras?: ReactNode }) {
  return (
    <div className="space-y-4">
      {usageExtras}
      <ProviderStatusPanel />
    </div>
  );
}
