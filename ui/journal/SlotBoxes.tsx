// The capture slots as boxes (grid mode) with their shot chips.
import { X } from "lucide-react";
import { ownDrop } from "../api/shell";
import type { StrategySlot } from "./types";
import { captureTimeOfDay } from "./captureTime";
import { removeShot, slotKey } from "./intake";
import { editShotTime, intakeFiles, JOURNAL_DROP, pickShots, type IntakeOptions } from "./intakeActions";
import { useJournal, useJournalStoreApi } from "./journalState";

// Every box takes the files dropped on it; `dropHint` says so on empty ones.
export function SlotBoxes({ slots, dropHint, options }: { slots: StrategySlot[]; dropHint: boolean; options: IntakeOptions }) {
  const store = useJournalStoreApi();
  const shots = useJournal((s) => s.shots);
  const keys = slots.map(slotKey);
  return (
    <div className={`grid gap-2`} style={{ gridTemplateColumns: `repeat(${Math.min(4, Math.max(1, slots.length))}, minmax(0, 1fr))` }}>
      {slots.map((slot, i) => {
        const key = keys[i];
        const list = shots[key] ?? [];
        return (
          <div key={key} data-testid="slot-box" data-slot-key={key}>
            <div
              role="button"
              tabIndex={0}
              className="relative rounded-lg border border-dashed border-border p-2 text-center text-xs hover:bg-secondary"
              onClick={() => void pickShots(store, keys, { ...options, target: key })}
              {...ownDrop(JOURNAL_DROP, (files) => void intakeFiles(store, keys, files, { ...options, target: key }))}
            >
              <div className="font-semibold">{slot.label}</div>
              <div className="text-muted-foreground">{slot.title}</div>
              <div className="text-[10px]">
                {list.length > 0 ? `${list.length}${list.length > 1 ? " shots" : " shot"} · +` : dropHint ? "Drop / pick" : "Add"}
              </div>
              {list.length > 0 && (
                <button
                  type="button"
                  title="Clear all shots for this TF"
                  className="absolute right-1 top-1"
                  onClick={(e) => {
                    e.stopPropagation();
                    const next = { ...store.getState().shots };
                    delete next[key];
                    store.setState({ shots: next });
                  }}
                >
                  ×
                </button>
              )}
            </div>
            {list.length > 0 && (
              <div className="mt-1 flex flex-wrap gap-1">
                {list.map((shot, n) => (
                  <span key={shot.path + n} className="flex items-center gap-0.5 rounded bg-secondary px-1 text-[10px]">
                    <button
                      type="button"
                      data-testid="shot-chip"
                      title={shot.capturedAt ? `Edit time · ${shot.capturedAt}` : "Set date & time"}
                      onClick={() => editShotTime(store, key, shot.path)}
                    >
                      {`#${n + 1}${shot.capturedAt ? ` · ${captureTimeOfDay(shot.capturedAt)}` : " · time?"}`}
                    </button>
                    <button type="button" title="Remove shot" onClick={() => store.setState({ shots: removeShot(store.getState().shots, key, shot.path) })}>
                      <X size={10} />
                    </button>
                  </span>
                ))}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}
