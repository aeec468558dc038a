// Delayed public quotes of two currency pairs and gold, while the setting is on.
import { useEffect } from "react";
import { useSettingsStore } from "../settings";
import { refreshQuotes } from "./strategyActions";
import { useJournal, useJournalStoreApi } from "./journalState";
import { priceText } from "./strategyEditor";

export function LiveQuotes() {
  const store = useJournalStoreApi();
  const enabled = useSettingsStore((s) => s.liveMarketEnabled);
  const quotes = useJournal((s) => s.quotes);
  const loading = useJournal((s) => s.quotesLoading);
  useEffect(() => {
    if (enabled) void refreshQuotes(store);
  }, [enabled, store]);
  if (!enabled) return null;
  return (
    <section className="rounded border p-2 text-xs" data-testid="live-quotes">
      <div className="flex items-center justify-between">
        <span className="font-semibold">Live context</span>
        <button type="button" className="hover:underline" onClick={() => void refreshQuotes(store)}>
          {loading ? "…" : "Refresh"}
        </button>
      </div>
      {quotes.length === 0 ? (
        <p className="text-muted-foreground">Tap refresh for delayed quotes.</p>
      ) : (
        quotes.map((q) => (
          <div key={q.symbol} className="flex justify-between" data-testid="quote-row">
            <span>{q.display}</span>
            <span>{priceText(q.price, q.changePct)}</span>
          </div>
        ))
      )}
    </section>
  );
}
