// Look and context: themes, the context profile and its three limits, and
// the live market context.
import { CONTEXT_PROFILES, LIMITS, useSettingsStore } from "../settingsStore";
import { THEME_OPTIONS } from "../themes";
import { Section, Switch } from "./parts";

export const ragCharsText = (chars: number) => `${Math.round(chars / 1000)}k chars (~${Math.round(chars / 4 / 1000)}k tok)`;

function Slider(props: { label: string; min: number; max: number; step: number; value: number; shown: string; onChange: (v: number) => void }) {
  return (
    <label className="block space-y-1 text-sm">
      <span className="flex justify-between text-xs">
        <span className="font-medium">{props.label}</span>
        <span className="text-muted-foreground" data-testid={`value-${props.label}`}>{props.shown}</span>
      </span>
      <input
        type="range"
        className="w-full accent-[hsl(var(--primary))]"
        aria-label={props.label}
        min={props.min}
        max={props.max}
        step={props.step}
        value={props.value}
        onChange={(e) => void props.onChange(Number(e.target.value))}
      />
    </label>
  );
}

function ThemeCards() {
  const s = useSettingsStore();
  return (
    <div className="grid grid-cols-2 gap-2 md:grid-cols-3">
      {THEME_OPTIONS.map((theme) => (
        <button
          key={theme.id}
          type="button"
          data-theme-card={theme.id}
          aria-pressed={theme.id === s.visualTheme}
          onClick={() => void s.setVisualTheme(theme.id)}
          className={`space-y-1.5 rounded-lg border p-2 text-left ${
            theme.id === s.visualTheme ? "border-primary bg-primary/10" : "border-border hover:border-primary/40"
          }`}
        >
          <span className="flex gap-1">
            {theme.swatches.map((colour) => (
              <span key={colour} className="h-2 flex-1 rounded" style={{ background: colour }} />
            ))}
          </span>
          <span className="block text-sm font-medium">{theme.label}</span>
          <span className="block text-[11px] text-muted-foreground">{theme.blurb}</span>
        </button>
      ))}
    </div>
  );
}

function ProfileCards() {
  const s = useSettingsStore();
  return (
    <div className="grid gap-2 md:grid-cols-3">
      {CONTEXT_PROFILES.map((p) => (
        <button
          key={p.id}
          type="button"
          aria-pressed={p.id === s.contextProfile}
          onClick={() => void s.setContextProfile(p.id)}
          className={`rounded-lg border p-2 text-left ${p.id === s.contextProfile ? "border-primary bg-primary/10" : "border-border hover:border-primary/40"}`}
        >
          <span className="block text-sm font-medium">{p.label}</span>
          <span className="block text-[11px] text-muted-foreground">{p.blurb}</span>
        </button>
      ))}
    </div>
  );
}

export function GeneralTab() {
  const s = useSettingsStore();
  return (
    <div className="space-y-4">
      <Section title="Visual direction" hint="Switch look instantly — saved for next launch">
        <ThemeCards />
      </Section>
      <Section title="Context window" hint="How much chat history and My Knowledge the model sees — tuned for flagship models">
        <ProfileCards />
        <Slider
          label="Chat history turns"
          min={LIMITS.ctxHistoryTurns[0]}
          max={LIMITS.ctxHistoryTurns[1]}
          step={1}
          value={s.ctxHistoryTurns}
          shown={String(s.ctxHistoryTurns)}
          onChange={s.setCtxHistoryTurns}
        />
        <Slider
          label="Knowledge pack size"
          min={LIMITS.ctxRagChars[0]}
          max={LIMITS.ctxRagChars[1]}
          step={4000}
          value={s.ctxRagChars}
          shown={ragCharsText(s.ctxRagChars)}
          onChange={s.setCtxRagChars}
        />
        <Slider
          label="Max reply tokens"
          min={LIMITS.ctxMaxOutputTokens[0]}
          max={LIMITS.ctxMaxOutputTokens[1]}
          step={1024}
          value={s.ctxMaxOutputTokens}
          shown={s.ctxMaxOutputTokens.toLocaleString()}
          onChange={s.setCtxMaxOutputTokens}
        />
        <div className="flex items-start justify-between gap-3 border-t border-border pt-3">
          <div>
            <div className="text-sm font-medium">Live market context</div>
            <p className="text-xs text-muted-foreground">Delayed public quotes (FX, gold, etc.) for Journal coaching — not trade signals</p>
          </div>
          <Switch label="Live market context" checked={s.liveMarketEnabled} onChange={(v) => void s.setLiveMarketEnabled(v)} />
        </div>
      </Section>
    </div>
  );
}
