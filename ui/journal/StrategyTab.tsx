// The Strategy tab: the playbook editor with its slots, time zone, session
// windows, trading types and their sample charts.
import { X } from "lucide-react";
import type { SessionWindow, StrategySlot } from "./types";
import { useJournal, useJournalStoreApi } from "./journalState";
import { clearStrategy, saveStrategy } from "./strategyActions";
import { canSave, defaultEditor, maxSlots, maxWindows, roleChoice, slotRoles, timezoneOptions, type StrategyEditor } from "./strategyEditor";
import { input, TradeWaysSection, type EditStrategy } from "./StrategyTradeWays";

interface SectionProps {
  editor: StrategyEditor;
  edit: EditStrategy;
  trading: boolean;
}

function StrategyIntro({ trading, firstTime }: { trading: boolean; firstTime: boolean }) {
  return (
    <>
      <div>
        <h3 className="text-sm font-semibold">My playbook</h3>
        <p className="text-muted-foreground">
          {trading
            ? "Write your rules here. Add trading types only if you want them (you name each one). Upload sample charts under each type."
            : "Describe how you practice. Optional capture slots help structure photos — not required."}
        </p>
      </div>
      {trading && firstTime && (
        <p className="rounded bg-secondary p-2">
          <em>This is where strategy + samples live.</em>
          {" Name your strategy, edit timeframes, then scroll to "}
          <em>Trading types</em>
          {" → add a type → "}
          <em>Add</em>
          {" sample images per TF."}
        </p>
      )}
    </>
  );
}

function SlotsSection({ editor, edit, trading }: SectionProps) {
  const setSlot = (i: number, patch: Partial<StrategySlot>) => edit({ slots: editor.slots.map((s, j) => (j === i ? { ...s, ...patch } : s)) });
  return (
    <section className="space-y-1">
      <div className="flex items-center justify-between">
        <span className="font-semibold">{trading ? "Timeframes (edit freely)" : "Capture slots (optional)"}</span>
        <button type="button" disabled={editor.slots.length >= maxSlots} onClick={() => edit({ slots: [...editor.slots, { role: "custom", label: "15m", title: "Custom" }] })}>
          + Add TF
        </button>
      </div>
      {editor.slots.map((slot, i) => (
        <div key={i} className="flex gap-1" data-testid="strategy-slot">
          <input className={`${input} w-16`} placeholder="5m" value={slot.label} onChange={(e) => setSlot(i, { label: e.target.value })} />
          <input className={`${input} flex-1`} placeholder="Direction" value={slot.title} onChange={(e) => setSlot(i, { title: e.target.value })} />
          <select className={input} value={roleChoice(slot.role)} onChange={(e) => setSlot(i, { role: e.target.value })}>
            {slotRoles.map((r) => (
              <option key={r.id} value={r.id}>
                {r.label}
              </option>
            ))}
          </select>
          <button type="button" title="Remove timeframe" disabled={editor.slots.length <= 1} onClick={() => edit({ slots: editor.slots.filter((_, j) => j !== i) })}>
            <X size={12} />
          </button>
        </div>
      ))}
    </section>
  );
}

function TimezonePicker({ editor, edit }: SectionProps) {
  return (
    <label className="block">
      <span className="font-semibold">Timezone</span>
      <select className={`${input} ml-2`} value={editor.timezone} onChange={(e) => edit({ timezone: e.target.value })}>
        {timezoneOptions(editor.timezone).map((t) => (
          <option key={t.id} value={t.id}>
            {t.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function SessionsSection({ editor, edit }: SectionProps) {
  const setWindow = (i: number, patch: Partial<SessionWindow>) => edit({ sessions: editor.sessions.map((w, j) => (j === i ? { ...w, ...patch } : w)) });
  const addWindow = () =>
    edit({
      sessions: [
        ...editor.sessions,
        { label: editor.sessions.length > 0 ? "If missed" : "Primary", start: "20:00", end: "20:30", priority: editor.sessions.length + 1 },
      ],
    });
  return (
    <section className="space-y-1">
      <div className="flex items-center justify-between">
        <span className="font-semibold">Session windows (local time)</span>
        <button type="button" disabled={editor.sessions.length >= maxWindows} onClick={addWindow}>
          + Add window
        </button>
      </div>
      {editor.sessions.map((w, i) => (
        <div key={i} className="flex items-center gap-1">
          <input className={`${input} flex-1`} placeholder="Primary" value={w.label} onChange={(e) => setWindow(i, { label: e.target.value })} />
          <input type="time" className={input} value={w.start} onChange={(e) => setWindow(i, { start: e.target.value })} />
          <span>–</span>
          <input type="time" className={input} value={w.end} onChange={(e) => setWindow(i, { end: e.target.value })} />
          <button type="button" title="Remove window" onClick={() => edit({ sessions: editor.sessions.filter((_, j) => j !== i) })}>
            <X size={12} />
          </button>
        </div>
      ))}
      <p className="text-muted-foreground">Example: Dubai 18:00–18:30; if missed, 19:00–19:30.</p>
    </section>
  );
}

function StrategyFooter({ projectId, edit }: { projectId: string; edit: EditStrategy }) {
  const store = useJournalStoreApi();
  const editor = useJournal((s) => s.editor);
  const strategy = useJournal((s) => s.strategy);
  const saving = useJournal((s) => s.strategySaving);
  return (
    <>
      <textarea rows={5} data-testid="strategy-rules" className={`${input} w-full`} placeholder="Describe your rules in plain language…" value={editor.rules} onChange={(e) => edit({ rules: e.target.value })} />
      <button type="button" data-testid="strategy-save" disabled={!canSave(editor.rules, saving)} className="w-full rounded bg-primary px-3 py-2 text-sm text-primary-foreground disabled:opacity-50" onClick={() => void saveStrategy(store, projectId)}>
        {saving ? "Saving…" : strategy ? "Update strategy" : "Save & start training"}
      </button>
      <div className="flex gap-2">
        <button type="button" className="flex-1 rounded border px-2 py-1" onClick={() => edit(defaultEditor())}>
          Load defaults
        </button>
        <button type="button" disabled={saving} className="flex-1 rounded border px-2 py-1" onClick={() => void clearStrategy(store, projectId)}>
          Clear strategy
        </button>
      </div>
    </>
  );
}

export function StrategyTab({ projectId }: { projectId: string }) {
  const store = useJournalStoreApi();
  const editor = useJournal((s) => s.editor);
  const domain = useJournal((s) => s.domain);
  const strategy = useJournal((s) => s.strategy);
  const trading = domain === "trading";
  const edit: EditStrategy = (patch) => store.setState({ editor: { ...store.getState().editor, ...patch } });
  const section = { editor, edit, trading };
  return (
    <div className="space-y-3 text-xs" data-testid="strategy-tab">
      <StrategyIntro trading={trading} firstTime={!strategy} />
      <input className={`${input} w-full`} data-testid="strategy-name" placeholder="Strategy name" value={editor.name} onChange={(e) => edit({ name: e.target.value })} />
      <SlotsSection {...section} />
      <TimezonePicker {...section} />
      {trading && <SessionsSection {...section} />}
      {trading && <TradeWaysSection editor={editor} edit={edit} />}
      <StrategyFooter projectId={projectId} edit={edit} />
    </div>
  );
}
