// The compose form of the Capture tab.
import { useEffect, useRef } from "react";
import { SlotBoxes } from "./SlotBoxes";
import { UndatedDialog } from "./UndatedDialog";
import { slotKey } from "./intake";
import { ownDrop } from "../api/shell";
import { intakeFiles, JOURNAL_DROP, pickShots, type IntakeOptions } from "./intakeActions";
import { defaultTitle, expirationPresets, gridMode, journalDomains, outcomesFor, slotsInEffect } from "./journalData";
import { resetIntake, useJournal, useJournalStoreApi, type JournalFormState } from "./journalState";

type Patch = (patch: Partial<JournalFormState>) => void;

function ComposeHeading() {
  const store = useJournalStoreApi();
  const editingId = useJournal((state) => state.editingId);
  const strategy = useJournal((state) => state.strategy);
  return (
    <>
      <div className="flex items-center justify-between">
        <h3 className="font-semibold">{editingId ? "Edit entry" : "New entry"}</h3>
        <button type="button" className="text-xs hover:underline" onClick={() => resetIntake(store)}>
          Cancel
        </button>
      </div>
      {strategy && (
        <p className="text-xs text-muted-foreground" data-testid="compose-strategy">
          {"Training · " + strategy.name}
          {strategy.timezone ? ` · ${strategy.timezone.replace("Asia/", "").replace("_", " ")}` : ""}
          {strategy.sessions.length > 0 ? ` · ${strategy.sessions[0].start}–${strategy.sessions[0].end}` : ""}
        </p>
      )}
    </>
  );
}

// The slot boxes of a grid, else one button for photos into the first slot.
function ComposePhotos({ options }: { options: IntakeOptions }) {
  const store = useJournalStoreApi();
  const s = useJournal((state) => state);
  const slots = slotsInEffect(s.strategy, s.domain, s.editor.slots);
  const grid = gridMode(s.strategy, s.domain);
  const firstKey = slotKey(slots[0], 0);
  const firstCount = s.shots[firstKey]?.length ?? 0;
  return (
    <>
      {grid ? (
        <SlotBoxes slots={slots} dropHint={false} options={options} />
      ) : (
        <button
          type="button"
          data-testid="compose-photos"
          className="w-full rounded-lg border border-dashed p-4 text-sm"
          onClick={() => void pickShots(store, slots.map(slotKey), { ...options, target: firstKey })}
          data-slot-key={firstKey}
          {...ownDrop(JOURNAL_DROP, (files) => void intakeFiles(store, slots.map(slotKey), files, { ...options, target: firstKey }))}
        >
          <span className="block">{firstCount > 0 ? `${firstCount} photo(s) · add more` : "Add photos"}</span>
          <span className="block text-xs text-muted-foreground">Optional — paste or pick from disk</span>
        </button>
      )}
      <p className="text-xs text-muted-foreground">
        {grid
          ? "Each box is a timeframe. Click 5m / 1m / 5s to add old screenshots (multiple OK). Set date if asked, then notes = your analysis."
          : "Undated images will ask for date & time when needed."}
      </p>
    </>
  );
}

function DomainAndOutcome({ s, set }: { s: JournalFormState; set: Patch }) {
  return (
    <>
      <div className="flex flex-wrap gap-1">
        {journalDomains.map((d) => (
          <button key={d.id} type="button" data-domain={d.id} aria-pressed={s.domain === d.id} className={`rounded px-2 py-0.5 text-xs ${s.domain === d.id ? "bg-primary/15 font-semibold text-primary" : "bg-secondary"}`} onClick={() => set({ domain: d.id })}>
            {d.label}
          </button>
        ))}
      </div>
      <div>
        <div className="text-xs font-semibold">How did it go?</div>
        <div className="mt-1 grid grid-cols-4 gap-1">
          {outcomesFor(s.domain).map((o) => (
            <button key={o.id} type="button" data-outcome={o.id} aria-pressed={s.outcome === o.id} className={`journal-tone-${o.tone} rounded border px-1 py-1 text-xs ${s.outcome === o.id ? "border-primary" : ""}`} onClick={() => set({ outcome: o.id })}>
              <b className="block">{o.label}</b>
              <span className="block text-[10px]">{o.hint}</span>
            </button>
          ))}
        </div>
      </div>
    </>
  );
}

// A trading strategy's binary expiration and trading type.
function TradeFields({ s, set }: { s: JournalFormState; set: Patch }) {
  const ways = s.strategy ? s.strategy.tradeWays.filter((w) => w.name.trim() !== "") : [];
  return (
    <div className="space-y-1">
      <div className="text-xs font-semibold">Binary expiration</div>
      <div className="flex flex-wrap gap-1">
        {[...expirationPresets, "Custom"].map((p) => (
          <button key={p} type="button" data-expiration={p} aria-pressed={s.expirationChoice === p} className={`rounded px-2 py-0.5 text-xs ${s.expirationChoice === p ? "bg-primary/15 text-primary" : "bg-secondary"}`} onClick={() => set({ expirationChoice: p })}>
            {p}
          </button>
        ))}
      </div>
      {s.expirationChoice === "Custom" && (
        <input data-testid="custom-expiration" className="rounded border bg-background px-2 py-1 text-xs" placeholder="e.g. 3m" value={s.customExpiration} onChange={(e) => set({ customExpiration: e.target.value })} />
      )}
      {ways.length > 0 && (
        <label className="block text-xs">
          <span className="font-semibold">Trading type</span>
          <select className="ml-2 rounded border bg-background px-1" value={s.tradeWayId || ways[0].id} onChange={(e) => set({ tradeWayId: e.target.value })}>
            {ways.map((w) => (
              <option key={w.id} value={w.id}>
                {w.name}
              </option>
            ))}
          </select>
        </label>
      )}
    </div>
  );
}

function TradingHint({ set }: { set: Patch }) {
  return (
    <button type="button" className="text-left text-xs text-muted-foreground" onClick={() => set({ tab: "strategy" })}>
      <em>Timeframes are the boxes at the top</em>
      {" (5m Direction · 1m Analysis · 5s Entry) — drop old charts into each, set the date if asked, write analysis in Notes. Lasting rules + reference samples live on the "}
      <em>Strategy</em>
      {" tab."}
    </button>
  );
}

export function ComposeForm({ onSave, options, focusKey }: { onSave: () => void; options: IntakeOptions; focusKey: number }) {
  const store = useJournalStoreApi();
  const s = useJournal((state) => state);
  const titleRef = useRef<HTMLInputElement>(null);
  useEffect(() => titleRef.current?.focus(), [focusKey]);
  const trading = s.domain === "trading";
  const strategy = s.strategy;
  const set: Patch = (patch) => store.setState(patch);
  return (
    <div className="space-y-3" data-testid="journal-compose">
      <ComposeHeading />
      <ComposePhotos options={options} />
      <input ref={titleRef} data-testid="journal-title" className="w-full rounded border bg-background px-2 py-1 text-sm" placeholder={defaultTitle(s.domain)} value={s.title} onChange={(e) => set({ title: e.target.value })} />
      <DomainAndOutcome s={s} set={set} />
      {trading && strategy && <TradeFields s={s} set={set} />}
      {trading && !strategy && <TradingHint set={set} />}
      <input data-testid="journal-tags" className="w-full rounded border bg-background px-2 py-1 text-sm" placeholder={trading ? "Tags — usdchf 5m london" : "Tags — optional"} value={s.tagsText} onChange={(e) => set({ tagsText: e.target.value })} />
      <textarea data-testid="journal-notes" rows={3} className="w-full rounded border bg-background px-2 py-1 text-sm" placeholder={trading ? "What did you see? Why this trade?" : "What happened? What will you try next?"} value={s.notes} onChange={(e) => set({ notes: e.target.value })} />
      <input type="date" data-testid="journal-date" className="rounded border bg-background px-2 py-1 text-sm" value={s.entryDate} onChange={(e) => set({ entryDate: e.target.value })} />
      <button type="button" data-testid="journal-save" disabled={s.saving} className="w-full rounded bg-primary px-3 py-2 text-sm text-primary-foreground disabled:opacity-50" onClick={onSave}>
        {s.saving ? "Saving…" : s.editingId ? "Update entry" : "Save · train strategy"}
      </button>
      <UndatedDialog />
    </div>
  );
}
