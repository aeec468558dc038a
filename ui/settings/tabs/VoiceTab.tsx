// Talk and read-aloud: live talk, the read-mode voice engine, the reply
// voice and the live talk options.
import { useEffect, useState } from "react";
import { REALTIME_VOICES, useSettingsStore } from "../settingsStore";
import { inputClass, Section, Switch } from "./parts";

const VOICE_LABELS: Record<(typeof REALTIME_VOICES)[number], string> = {
  auto: "Auto (from male/female)",
  coral: "Coral",
  ash: "Ash",
  alloy: "Alloy",
  verse: "Verse",
  ballad: "Ballad",
  sage: "Sage",
  shimmer: "Shimmer",
};

const NO_VOICE_KEY_TALK = "Add a voice provider key under Providers — Talk will use the classic pipeline until then.";
const NO_VOICE_KEY_READ = "Add a voice provider key under Providers — otherwise Quenza falls back to the system voice.";

// Typing goes into a draft; the store (which clamps) gets the number when
// the field is left or Enter is pressed, so partial input is not clamped.
function NumberField(props: { label: string; min: number; max: number; step: number; value: number; onCommit: (v: number) => Promise<void>; read: () => number }) {
  const [draft, setDraft] = useState(String(props.value));
  useEffect(() => setDraft(String(props.value)), [props.value]);
  const commit = () => {
    const n = Number(draft);
    if (draft.trim() === "" || !Number.isFinite(n)) setDraft(String(props.value));
    else void props.onCommit(n).then(() => setDraft(String(props.read())));
  };
  return (
    <label className="block space-y-1 text-sm">
      <span className="text-xs font-medium text-muted-foreground">{props.label}</span>
      <input
        className={inputClass}
        type="number"
        min={props.min}
        max={props.max}
        step={props.step}
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === "Enter") commit();
        }}
      />
    </label>
  );
}

function LiveTalkOptions() {
  const s = useSettingsStore();
  return (
    <Section title="Live Talk options">
      <label className="block space-y-1 text-sm">
        <span className="text-xs font-medium text-muted-foreground">Voice style</span>
        <select className={inputClass} value={s.realtimeVoice} onChange={(e) => void s.setRealtimeVoice(e.target.value)}>
          {REALTIME_VOICES.map((v) => (
            <option key={v} value={v}>
              {VOICE_LABELS[v]}
            </option>
          ))}
        </select>
      </label>
      <div className="grid gap-2 sm:grid-cols-2">
        <NumberField label="Idle end (sec)" min={60} max={600} step={30} value={s.talkIdleSecs} onCommit={s.setTalkIdleSecs} read={() => useSettingsStore.getState().talkIdleSecs} />
        <NumberField label="Max session (min)" min={5} max={60} step={5} value={s.talkMaxMins} onCommit={s.setTalkMaxMins} read={() => useSettingsStore.getState().talkMaxMins} />
      </div>
      <div className="flex items-start justify-between gap-3">
        <div>
          <div className="text-sm font-medium">Default push-to-talk</div>
          <p className="text-xs text-muted-foreground">Start live Talk in PTT mode (hold Speak / Space).</p>
        </div>
        <Switch label="Default push-to-talk" checked={s.talkDefaultPtt} onChange={(v) => void s.setTalkDefaultPtt(v)} />
      </div>
    </Section>
  );
}

function VoiceEngine({ noKey }: { noKey: boolean }) {
  const s = useSettingsStore();
  const card = (active: boolean) =>
    `rounded-lg border p-3 text-left ${active ? "border-primary bg-primary/10" : "border-border hover:border-primary/40"}`;
  return (
    <Section title="Voice engine (Read mode)">
      <div className="grid gap-2 sm:grid-cols-2">
        <button type="button" aria-pressed={s.voiceEngine === "os"} className={card(s.voiceEngine === "os")} onClick={() => void s.setVoiceEngine("os")}>
          <span className="block text-sm font-medium">System voice</span>
          <span className="block text-xs text-muted-foreground">Instant · works offline · Linux</span>
        </button>
        <button type="button" aria-pressed={s.voiceEngine === "openai"} className={card(s.voiceEngine === "openai")} onClick={() => void s.setVoiceEngine("openai")}>
          <span className="block text-sm font-medium">Quenza Voice</span>
          <span className="block text-xs text-muted-foreground">More natural · short wait</span>
        </button>
      </div>
      {s.voiceEngine === "openai" && noKey && <p className="text-xs text-warning">{NO_VOICE_KEY_READ}</p>}
    </Section>
  );
}

export function VoiceTab() {
  const s = useSettingsStore();
  const noKey = s.openaiApiKey.trim() === "";
  return (
    <div className="space-y-4">
      <Section
        title="Voice Conversation"
        hint={
          <>
            <strong>Talk</strong> = continuous voice loop. <strong>Read</strong> = keep typing; each assistant reply is spoken aloud.
          </>
        }
      >
        <div className="flex items-start justify-between gap-3">
          <div>
            <div className="text-sm font-medium">Quenza Voice (live)</div>
            <p className="text-xs text-muted-foreground">
              Low-latency duplex Talk — speak and hear replies naturally. Off = classic Talk (listen → answer → speak).
            </p>
          </div>
          <Switch label="Quenza Voice (live)" title="Toggle Quenza Voice live Talk" checked={s.realtimeTalk} onChange={(v) => void s.setRealtimeTalk(v)} />
        </div>
        {s.realtimeTalk && noKey && (
          <p data-testid="voice-key-notice" className="text-xs text-amber-500">{NO_VOICE_KEY_TALK}</p>
        )}
      </Section>
      <VoiceEngine noKey={noKey} />
      <Section title="Reply voice" hint="Applies to both Talk and Read. System is fastest; Quenza Voice sounds more natural.">
        <div className="flex gap-2">
          {(["female", "male"] as const).map((g) => (
            <button
              key={g}
              type="button"
              aria-pressed={s.voiceGender === g}
              onClick={() => void s.setVoiceGender(g)}
              className={`rounded-md border px-3 py-1.5 text-sm capitalize ${s.voiceGender === g ? "border-primary bg-primary/10" : "border-border"}`}
            >
              {g}
            </button>
          ))}
        </div>
      </Section>
      {s.realtimeTalk && <LiveTalkOptions />}
      <p className="text-xs text-muted-foreground">
        <strong>Quenza Voice (live)</strong> streams your mic for natural back-and-forth Talk and can look up project knowledge while you speak.{" "}
        <strong>Classic Talk</strong> uses listen → answer → speak. Read mode still uses the voice engine above.
      </p>
    </div>
  );
}
