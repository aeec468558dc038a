// The Strategy tab's trading types: each named by the user, with its rules
// and sample charts per timeframe.
import { X } from "lucide-react";
import type { StrategySlot, TradeWay } from "./types";
import { useJournalStoreApi } from "./journalState";
import { pickSamples } from "./strategyActions";
import { maxTradeWays, sampleKey, type StrategyEditor } from "./strategyEditor";

export const input = "rounded border bg-background px-2 py-1 text-xs";

export type EditStrategy = (patch: Partial<StrategyEditor>) => void;

interface SampleBoxProps {
  editor: StrategyEditor;
  edit: EditStrategy;
  way: TradeWay;
  slot: StrategySlot;
}

function SampleBox({ editor, edit, way, slot }: SampleBoxProps) {
  const store = useJournalStoreApi();
  const key = sampleKey(way.id, slot.role, slot.label);
  const held = editor.samples.filter((s) => sampleKey(s.wayId, s.role, s.label) === key);
  return (
    <div className="relative rounded border border-dashed p-1 text-center" data-testid="sample-box">
      <button type="button" className="w-full" onClick={() => void pickSamples(store, way.id, slot)}>
        <b className="block">{slot.label}</b>
        <span className="block text-muted-foreground">{slot.title}</span>
        <span className="block">{held.length > 0 ? `${held.length} · +` : "Add"}</span>
      </button>
      {held.length > 0 && (
        <button
          type="button"
          title="Clear samples for this TF"
          className="absolute right-0.5 top-0.5"
          onClick={() => edit({ samples: editor.samples.filter((s) => sampleKey(s.wayId, s.role, s.label) !== key) })}
        >
          ×
        </button>
      )}
      {held.length > 1 && (
        <div className="mt-1 flex flex-wrap gap-0.5">
          {held.map((sample, k) => (
            <button
              key={sample.id}
              type="button"
              title="Remove this sample"
              className="rounded bg-secondary px-1"
              onClick={() => edit({ samples: editor.samples.filter((s) => s !== sample) })}
            >
              {`#${k + 1} ×`}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function TradeWayCard({ editor, edit, way, index: i }: { editor: StrategyEditor; edit: EditStrategy; way: TradeWay; index: number }) {
  const setWay = (patch: Partial<TradeWay>) => edit({ tradeWays: editor.tradeWays.map((w, j) => (j === i ? { ...w, ...patch } : w)) });
  return (
    <div className="space-y-1 rounded border p-2" data-testid="trade-way">
      <div className="flex gap-1">
        <input className={`${input} flex-1`} placeholder="Name this type (your words)" value={way.name} onChange={(e) => setWay({ name: e.target.value })} />
        <button
          type="button"
          title="Remove trading type"
          onClick={() =>
            edit({ tradeWays: editor.tradeWays.filter((_, j) => j !== i), samples: editor.samples.filter((s) => s.wayId !== way.id) })
          }
        >
          <X size={12} />
        </button>
      </div>
      <textarea rows={2} className={`${input} w-full`} placeholder="When do you use this type?" value={way.rules} onChange={(e) => setWay({ rules: e.target.value })} />
      <p className="text-muted-foreground">Sample charts for this type — multiple per TF OK</p>
      <div className="grid gap-1" style={{ gridTemplateColumns: `repeat(${Math.min(4, Math.max(1, editor.slots.length))}, minmax(0, 1fr))` }}>
        {editor.slots.map((slot, n) => (
          <SampleBox key={n} editor={editor} edit={edit} way={way} slot={slot} />
        ))}
      </div>
    </div>
  );
}

export function TradeWaysSection({ editor, edit }: { editor: StrategyEditor; edit: EditStrategy }) {
  const addWay = () => edit({ tradeWays: [...editor.tradeWays, { id: `way-${Date.now()}`, name: "", rules: "" }] });
  return (
    <section className="space-y-2">
      <div className="flex items-center justify-between">
        <span className="font-semibold">Trading types (optional)</span>
        <button type="button" disabled={editor.tradeWays.length >= maxTradeWays} onClick={addWay}>
          + Add type
        </button>
      </div>
      <p className="text-muted-foreground">Optional. You name each type (e.g. support bounce). Then add sample charts under that type.</p>
      {editor.tradeWays.length === 0 ? (
        <button type="button" className="rounded border px-2 py-1" onClick={addWay}>
          + Add my first trading type
        </button>
      ) : (
        editor.tradeWays.map((way, i) => <TradeWayCard key={way.id + i} editor={editor} edit={edit} way={way} index={i} />)
      )}
    </section>
  );
}
