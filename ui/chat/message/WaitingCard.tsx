// Shown while an answer has been asked for and no text has arrived.
import { Loader2 } from "lucide-react";
import type { RagCitation } from "../../shared/types";
import { CitationChip } from "./Sources";

const SHOWN_CHIPS = 4;

export function waitingTexts(statusHint: string | undefined, sourceCount: number): { title: string; line: string } {
  const hint = statusHint?.trim() ? statusHint : "";
  const title = hint ? "Taking this in…" : sourceCount > 0 ? "Reading knowledge…" : "Thinking…";
  const line = hint
    ? hint
    : sourceCount > 0
      ? `Using ${sourceCount} source${sourceCount === 1 ? "" : "s"} · drafting answer`
      : "Drafting answer";
  return { title, line };
}

export function WaitingCard({ citations, statusHint }: { citations: RagCitation[]; statusHint?: string }) {
  const { title, line } = waitingTexts(statusHint, citations.length);
  const hint = !!statusHint?.trim();
  return (
    <div data-testid="waiting-card" className="flex items-start gap-3 py-1">
      <span className="mt-0.5 inline-flex h-6 w-6 items-center justify-center rounded-full bg-primary/15 text-primary">
        <Loader2 size={14} className="animate-spin" />
      </span>
      <div className="min-w-0">
        <div className="text-sm font-medium" data-testid="waiting-title">{title}</div>
        <div className="text-xs text-muted-foreground" data-testid="waiting-line">{line}</div>
        {!hint && citations.length > 0 && (
          <div className="mt-1.5 flex flex-wrap gap-1.5">
            {citations.slice(0, SHOWN_CHIPS).map((c, i) => (
              <CitationChip key={i} citation={c} withKind={false} />
            ))}
            {citations.length > SHOWN_CHIPS && (
              <span className="rounded-full bg-secondary px-2 py-0.5 text-[11px] text-muted-foreground">
                {`+${citations.length - SHOWN_CHIPS} more`}
              </span>
            )}
          </div>
        )}
      </div>
    </div>
  );
}
