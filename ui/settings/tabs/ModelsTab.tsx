// The agent switches, the model mode with its entries, custom command-line
// models and the Claude CLI path.
import { useState } from "react";
import { Trash2 } from "lucide-react";
import { ModelModePicker } from "../ModelModePicker";
import { newCustomModelId, useSettingsStore, type CustomModelConfig } from "../settingsStore";
import { Chip, FormField, inputClass, Section, Switch } from "./parts";

const ENGINES = [
  { id: "claude", label: "Claude CLI (claude --model)" },
  { id: "gemini", label: "Gemini CLI (gemini --model)" },
  { id: "ollama", label: "Ollama CLI (ollama run)" },
] as const;

export function customModelFromForm(
  form: { name: string; engine: string; modelId: string; description: string },
  now: number = Date.now(),
): CustomModelConfig {
  const modelId = form.modelId.trim();
  return {
    id: newCustomModelId(form.engine, now),
    name: form.name.trim(),
    provider: form.engine,
    modelId,
    description: form.description.trim() || `Custom ${form.engine} model (${modelId})`,
  };
}

function Toggle(props: { title: string; hint: string; checked: boolean; onChange: (v: boolean) => void; onText: string }) {
  return (
    <Section title={props.title} hint={props.hint}>
      <div className="flex items-start justify-between gap-3">
        <p className="text-xs text-muted-foreground">{props.checked ? props.onText : ""}</p>
        <Switch label={props.title} checked={props.checked} onChange={props.onChange} />
      </div>
    </Section>
  );
}

function CustomModels() {
  const custom = useSettingsStore((s) => s.customModels);
  const agentMode = useSettingsStore((s) => s.agentMode);
  const { addCustomModel, removeCustomModel, setAgentMode } = useSettingsStore.getState();
  const blank = { name: "", engine: "claude", modelId: "", description: "" };
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState(blank);
  const add = () => {
    void addCustomModel(customModelFromForm(form));
    setForm(blank);
    setOpen(false);
  };
  const field = (key: keyof typeof blank, label: string, placeholder: string) => (
    <label className="block space-y-1 text-sm">
      <span className="text-xs font-medium text-muted-foreground">{label}</span>
      <input className={inputClass} autoComplete="off" placeholder={placeholder} value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
    </label>
  );
  return (
    <Section title="Custom CLI models">
      <button type="button" className="text-sm text-primary hover:underline" onClick={() => setOpen((v) => !v)}>
        {open ? "Cancel" : "Add Custom Model"}
      </button>
      {custom.map((m) => (
        <div key={m.id} data-testid="custom-model" className="flex items-center gap-2 rounded-md border border-border p-2 text-sm">
          <button type="button" className="min-w-0 flex-1 text-left" onClick={() => void setAgentMode(m.id)}>
            <span className="flex flex-wrap items-center gap-1.5">
              <span className="font-medium">{m.name}</span>
              <Chip>{m.provider}</Chip>
              {agentMode === m.id && <Chip tone="ok">Active</Chip>}
            </span>
            <span className="block font-mono text-[11px] text-muted-foreground">Flag: --model {m.modelId}</span>
          </button>
          <button type="button" title="Delete custom model" aria-label="Delete custom model" onClick={() => void removeCustomModel(m.id)} className="rounded p-1 hover:bg-secondary">
            <Trash2 size={14} />
          </button>
        </div>
      ))}
      {open && (
        <div className="space-y-2 rounded-md border border-border p-3" data-testid="custom-model-form">
          {field("name", "Display Name", "e.g. Ollama DeepSeek Coder")}
          <label className="block space-y-1 text-sm">
            <span className="text-xs font-medium text-muted-foreground">Provider Engine</span>
            <select className={inputClass} value={form.engine} onChange={(e) => setForm({ ...form, engine: e.target.value })}>
              {ENGINES.map((e) => (
                <option key={e.id} value={e.id}>
                  {e.label}
                </option>
              ))}
            </select>
          </label>
          {field("modelId", "Model Flag / ID", form.engine === "ollama" ? "deepseek-coder:6.7b" : "claude-3-haiku-20240307")}
          {field("description", "Description (Optional)", "Offline coding model")}
          <div className="flex justify-end gap-2">
            <button type="button" className="rounded-md border border-border px-3 py-1.5 text-sm" onClick={() => { setForm(blank); setOpen(false); }}>
              Cancel
            </button>
            <button
              type="button"
              disabled={form.name.trim() === "" || form.modelId.trim() === ""}
              onClick={add}
              className="rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground disabled:opacity-50"
            >
              Add Model
            </button>
          </div>
        </div>
      )}
    </Section>
  );
}

// One model to pin (or Auto Mode), marked while it is the one in use.
function ModelEntry({ id, name, detail }: { id: string; name: string; detail: string }) {
  const agentMode = useSettingsStore((s) => s.agentMode);
  const setAgentMode = useSettingsStore((s) => s.setAgentMode);
  return (
    <button
      type="button"
      data-testid="model-entry"
      onClick={() => void setAgentMode(id)}
      className={`block w-full rounded-md border p-2 text-left text-sm ${agentMode === id ? "border-primary bg-primary/10" : "border-border hover:border-primary/40"}`}
    >
      <span className="flex items-center gap-1.5 font-medium">
        {name}
        {agentMode === id && <Chip tone="ok">Active</Chip>}
      </span>
      <span className="block text-xs text-muted-foreground">{detail}</span>
    </button>
  );
}

export function ModelsTab() {
  const s = useSettingsStore();
  const listed = s.listedModels;
  return (
    <div className="space-y-4">
      <Section title="Models">
        <ol className="list-decimal space-y-0.5 pl-5 text-sm">
          <li>Add API keys under Providers and Save.</li>
          <li>Models unlock here and in the chat picker.</li>
          <li>
            Use <strong>Auto Mode</strong> or pin one model.
          </li>
        </ol>
        <div className="flex items-center justify-between text-xs text-muted-foreground">
          <span data-testid="models-count">
            {listed.length} unlocked · current: {s.agentMode === "auto" ? "Auto Mode" : s.agentMode}
          </span>
          <button type="button" className="text-primary hover:underline" onClick={() => void s.refreshModels()}>
            Refresh models
          </button>
        </div>
      </Section>
      <Toggle
        title="AI Team Member"
        hint="Act as a trusted colleague — grounded answers, cite sources, meeting-aware. Not a chatbot."
        checked={s.teamMemberMode}
        onChange={(v) => void s.setTeamMemberMode(v)}
        onText="On: Quenza speaks like a team member, searches KB first, refuses to invent facts, cites sources, and helps with meeting summaries / action items when relevant. Voice Talk still works — wake-word always-listen comes later."
      />
      <Toggle
        title="Agentic Mode"
        hint="AI agent fetches Confluence, analyzes repos, and builds context for you."
        checked={s.agenticMode}
        onChange={(v) => void s.setAgenticMode(v)}
        onText="When enabled, chat uses the agent to gather docs and analyze projects automatically. Include Git or Confluence URLs in your prompt for best results."
      />
      <Section title="Model mode">
        <ModelModePicker direction="down" />
        <p className="text-xs text-muted-foreground">
          <strong>Auto Mode</strong> routes FAQ to fast models and deep-dive/plans to stronger ones, with failover across every unlocked provider. Pin a
          specific model to always use that one.
        </p>
        {listed.length > 0 ? (
          <div className="space-y-1.5" data-testid="unlocked-entries">
            <div className="text-xs font-semibold text-muted-foreground">Unlocked models</div>
            <ModelEntry id="auto" name="Auto Mode" detail="Recommended" />
            {listed.map((m) => (
              <ModelEntry key={m.id} id={m.id} name={m.name} detail={`${m.badge} · ${m.description}`} />
            ))}
          </div>
        ) : (
          <p className="text-xs text-muted-foreground">
            No models unlocked yet. Open <strong>Providers</strong>, paste an API key, then Save.
          </p>
        )}
      </Section>
      <CustomModels />
      <Section title="Claude CLI">
        <FormField field="claudeCliPath" label="CLI Path" placeholder="/usr/local/bin/claude" />
        <p className="text-xs text-muted-foreground">
          Optional if you use Anthropic API keys. Run <code>which claude</code> to find the path.
          {s.availableAgents.claudeCli ? " · CLI detected" : " · CLI not detected"}
        </p>
      </Section>
    </div>
  );
}
