// Provider keys: one masked field per provider with its connection state and
// the models its key unlocks.
import { useEffect } from "react";
import { keyVerdict, NOT_CHECKED, useProviderChecks } from "../providerChecks";
import { useSettingsStore } from "../settingsStore";
import { useSettingsViewStore, type KeyField } from "../settingsViewStore";
import { Chip, FormField, Section } from "./parts";

const CARDS: ReadonlyArray<{ provider: "openai" | "anthropic" | "google"; label: string; blurb: string; field: KeyField; placeholder: string }> = [
  { provider: "openai", label: "OpenAI", blurb: "GPT-4o, GPT-4.1, o3 Mini + voice TTS", field: "openaiApiKey", placeholder: "sk-..." },
  { provider: "anthropic", label: "Anthropic", blurb: "Claude Haiku, Sonnet, Opus (API or Claude CLI)", field: "anthropicApiKey", placeholder: "sk-ant-..." },
  { provider: "google", label: "Google", blurb: "Gemini Flash & Pro (API or Gemini CLI)", field: "googleApiKey", placeholder: "AIza..." },
];

export function detectedCliLine(agents: { claudeCli: boolean; geminiCli: boolean; ollamaCli: boolean }): string | null {
  const found = [agents.claudeCli && " Claude", agents.geminiCli && " Gemini", agents.ollamaCli && " Ollama"].filter(Boolean);
  return found.length ? `Local CLIs detected:${found.join("")}. CLI models can also appear without an API key.` : null;
}

export function ProvidersTab() {
  const agents = useSettingsStore((s) => s.availableAgents);
  const listed = useSettingsStore((s) => s.listedModels);
  const form = useSettingsViewStore((s) => s.form);
  const rows = useProviderChecks((s) => s.rows);
  const saved = {
    openaiApiKey: useSettingsStore((s) => s.openaiApiKey),
    anthropicApiKey: useSettingsStore((s) => s.anthropicApiKey),
    googleApiKey: useSettingsStore((s) => s.googleApiKey),
    tavilyApiKey: useSettingsStore((s) => s.tavilyApiKey),
  };
  const savedKeys = Object.values(saved).join("\n");
  useEffect(() => {
    void useProviderChecks.getState().refresh();
  }, [savedKeys]);
  const cliFor = (provider: "openai" | "anthropic" | "google") =>
    agents[provider] || (provider === "anthropic" && agents.claudeCli) || (provider === "google" && agents.geminiCli);
  // The chip of a key: the verdict of the last check with it, never just
  // that some text was typed.
  const chip = (provider: string, field: KeyField, none: { text: string; on: boolean }) => {
    // A key typed but not saved yet has no check of its own.
    const typed = form[field].trim();
    const row = typed === saved[field].trim() ? rows.find((r) => r.provider === provider) : undefined;
    const verdict = keyVerdict(provider, typed !== "", row);
    if (verdict.state === "passed") return <Chip tone="ok">Connected</Chip>;
    if (verdict.state === "failed") return <Chip tone="muted">{verdict.text}</Chip>;
    if (verdict.state === "unchecked") return <Chip tone="muted">{NOT_CHECKED}</Chip>;
    return <Chip tone={none.on ? "ok" : "muted"}>{none.text}</Chip>;
  };
  const cli = detectedCliLine(agents);
  return (
    <div className="space-y-4">
      <p className="text-sm text-muted-foreground">
        Paste a provider key and click <strong>Save Settings</strong>. That provider's models unlock for <strong>Auto Mode</strong> and for
        pinning a single model in Models &amp; AI or the chat picker. Keys stay on this machine only.
      </p>
      {CARDS.map((card) => {
        const viaCli = cliFor(card.provider);
        const models = listed.filter((m) => m.provider === card.provider);
        return (
          <Section key={card.provider} title={card.label} hint={card.blurb} testId={`provider-card-${card.provider}`}>
            <div className="flex items-center gap-2">
              <FormField field={card.field} secret placeholder={card.placeholder} label={undefined} />
              {chip(card.provider, card.field, { text: viaCli ? "Connected" : "Not connected", on: !!viaCli })}
            </div>
            {models.length > 0 && (
              <div className="flex flex-wrap gap-1">
                {models.map((m) => (
                  <Chip key={m.id} title={m.id}>
                    {m.name || m.id}
                  </Chip>
                ))}
              </div>
            )}
          </Section>
        );
      })}
      <Section title="Tavily (web search)" testId="provider-card-tavily">
        <div className="flex items-center gap-2">
          <FormField field="tavilyApiKey" secret placeholder="tvly-..." />
          {chip("tavily", "tavilyApiKey", { text: "Optional", on: false })}
        </div>
        <p className="text-xs text-muted-foreground">Ask-first public internet search.</p>
        <p className="text-xs text-muted-foreground">The assistant will ask before searching.</p>
      </Section>
      {cli && <p className="text-xs text-muted-foreground" data-testid="cli-detected">{cli}</p>}
    </div>
  );
}
