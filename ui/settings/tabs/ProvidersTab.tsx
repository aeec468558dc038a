// Provider keys: one masked field per provider with its connection state and
// the models its key unlocks.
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
  const connected = (provider: "openai" | "anthropic" | "google", field: KeyField) =>
    form[field].trim() !== "" ||
    agents[provider] ||
    (provider === "anthropic" && agents.claudeCli) ||
    (provider === "google" && agents.geminiCli);
  const cli = detectedCliLine(agents);
  return (
    <div className="space-y-4">
      <p className="text-sm text-muted-foreground">
        Paste a provider key and click <strong>Save Settings</strong>. That provider's models unlock for <strong>Auto Mode</strong> and for
        pinning a single model in Models &amp; AI or the chat picker. Keys stay on this machine only.
      </p>
      {CARDS.map((card) => {
        const on = connected(card.provider, card.field);
        const models = listed.filter((m) => m.provider === card.provider);
        return (
          <Section key={card.provider} title={card.label} hint={card.blurb} testId={`provider-card-${card.provider}`}>
            <div className="flex items-center gap-2">
              <FormField field={card.field} secret placeholder={card.placeholder} label={undefined} />
              <Chip tone={on ? "ok" : "muted"}>{on ? "Connected" : "Not connected"}</Chip>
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
          <Chip tone={form.tavilyApiKey.trim() !== "" ? "ok" : "muted"}>{form.tavilyApiKey.trim() !== "" ? "Connected" : "Optional"}</Chip>
        </div>
        <p className="text-xs text-muted-foreground">Ask-first public internet search.</p>
        <p className="text-xs text-muted-foreground">The assistant will ask before searching.</p>
      </Section>
      {cli && <p className="text-xs text-muted-foreground" data-testid="cli-detected">{cli}</p>}
    </div>
  );
}
