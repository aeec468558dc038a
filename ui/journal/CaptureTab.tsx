// The Capture tab: the compose form, the first run's welcome (pick a craft),
// or the idle view with its drop boxes and the latest entry.
import { Camera } from "lucide-react";
import { ComposeForm } from "./ComposeForm";
import { SlotBoxes } from "./SlotBoxes";
import { slotKey } from "./intake";
import { ownDrop } from "../api/shell";
import { intakeFiles, JOURNAL_DROP, pickShots, type IntakeOptions } from "./intakeActions";
import { formatEntryDate, gridMode, journalDomains, slotsInEffect } from "./journalData";
import { useJournal, useJournalStoreApi } from "./journalState";
import { startingPlaybook } from "./strategyEditor";

function JournalWelcome({ compose }: { compose: () => void }) {
  const store = useJournalStoreApi();
  const s = useJournal((state) => state);
  return (
    <div className="space-y-2" data-testid="journal-welcome">
      <div className="text-xs font-semibold uppercase text-primary">Start here</div>
      <h3 className="font-semibold">What are you practicing?</h3>
      <p className="text-xs text-muted-foreground">Journal works for any craft — not only trading. Choose a focus; you can change it anytime.</p>
      <div className="grid grid-cols-2 gap-2">
        {journalDomains.map((d) => (
          <button key={d.id} type="button" data-domain={d.id} aria-pressed={s.domain === d.id} className={`rounded border p-2 text-left text-xs ${s.domain === d.id ? "border-primary bg-primary/10" : ""}`} onClick={() => store.setState({ domain: d.id })}>
            <b className="block">{d.label}</b>
            <span className="text-muted-foreground">{d.blurb}</span>
          </button>
        ))}
      </div>
      <button type="button" className="w-full rounded bg-primary px-3 py-2 text-sm text-primary-foreground" onClick={compose}>
        Capture a moment
      </button>
      <button
        type="button"
        className="w-full rounded border px-3 py-2 text-sm"
        onClick={() => store.setState({ tab: "strategy", editor: startingPlaybook(s.domain, s.editor) })}
      >
        {s.domain === "trading" ? "Set up trading playbook" : "Set up my playbook"}
      </button>
      <p className="text-center text-xs text-muted-foreground">
        Screenshots, notes, wins and misses — Quenza learns from <em>your</em> history.
      </p>
    </div>
  );
}

// The shots' way in when there are no slot boxes: one box for any photo.
function DropBox({ keys, options }: { keys: string[]; options: IntakeOptions }) {
  const store = useJournalStoreApi();
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="journal-drop"
      className="rounded-lg border border-dashed p-4 text-center text-sm"
      onClick={() => void pickShots(store, keys, options)}
      {...ownDrop(JOURNAL_DROP, (files) => void intakeFiles(store, keys, files, options))}
    >
      <span className="block">Drop a photo or pick from disk</span>
      <span className="block text-xs text-muted-foreground">Paste from clipboard works too</span>
    </div>
  );
}

function JournalIdle({ compose, options }: { compose: () => void; options: IntakeOptions }) {
  const store = useJournalStoreApi();
  const s = useJournal((state) => state);
  const slots = slotsInEffect(s.strategy, s.domain, s.editor.slots);
  const keys = slots.map(slotKey);
  const grid = gridMode(s.strategy, s.domain);
  const hasShots = Object.keys(s.shots).length > 0;
  const tradingNote = s.strategy?.domain === "trading" || s.domain === "trading";
  return (
    <div className="space-y-2" data-testid="journal-idle">
      {s.strategy && s.entries.length === 0 && (
        <p className="text-xs text-muted-foreground">
          {tradingNote
            ? `Drop each timeframe for your session (${slots.map((x) => x.label).join(" · ")}). Wins and misses both train the playbook.`
            : "Add a photo or note for today’s practice. Rate how it went so patterns show up in Insights."}
        </p>
      )}
      {grid ? (
        <>
          <SlotBoxes slots={slots} dropHint options={options} />
          {hasShots ? (
            <p className="text-xs text-muted-foreground">Each box is a timeframe. Click again to add more shots. Undated files ask for date &amp; time.</p>
          ) : (
            s.domain === "trading" &&
            !s.strategy && <p className="text-xs text-muted-foreground">5m · 1m · 5s — drop your old charts here, then Quick note to write the analysis.</p>
          )}
        </>
      ) : (
        <DropBox keys={keys} options={options} />
      )}
      <div className="flex gap-2">
        <button type="button" className="flex-1 rounded bg-primary px-3 py-2 text-sm text-primary-foreground" onClick={compose}>
          {hasShots ? "Finish entry" : "Quick note"}
        </button>
        {grid && (
          <button type="button" title="Add screenshots" aria-label="Add screenshots" className="rounded border px-2" onClick={() => void pickShots(store, keys, options)}>
            <Camera size={14} />
          </button>
        )}
      </div>
      {s.entries.length > 0 && (
        <button type="button" data-testid="journal-latest" className="w-full rounded border p-2 text-left text-xs" onClick={() => store.setState({ tab: "log" })}>
          <span className="block font-semibold">Latest</span>
          <span className="block">{s.entries[0].title}</span>
          <span className="block text-muted-foreground">{formatEntryDate(s.entries[0].entryDate)}</span>
        </button>
      )}
    </div>
  );
}

interface CaptureProps {
  firstRun: boolean;
  focusKey: number;
  options: IntakeOptions;
  compose: () => void;
  onSave: () => void;
}

export function CaptureTab({ firstRun, focusKey, options, compose, onSave }: CaptureProps) {
  const composing = useJournal((state) => state.composing);
  if (composing) return <ComposeForm focusKey={focusKey} options={options} onSave={onSave} />;
  if (firstRun) return <JournalWelcome compose={compose} />;
  return <JournalIdle compose={compose} options={options} />;
}
