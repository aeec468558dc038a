// The bar above the composer that reports agent and feed work.
import { Check, Loader2, Square } from "lucide-react";
import type { AgentStep } from "./types";

export function workBarFill(step: AgentStep): number {
  if (step.step === "done") return 100;
  if (step.total > 0) return Math.min(100, Math.round((step.progress / step.total) * 100));
  return 18;
}

export function WorkBar({ step, label, onStop }: { step: AgentStep; label: string; onStop?: () => void }) {
  const done = step.step === "done";
  const stoppable = onStop && !done && step.step !== "error";
  return (
    <div data-testid="work-bar" data-step={step.step} className="rounded-lg border border-border bg-card/70 px-3 py-2 text-xs">
      <div className="flex items-center gap-2">
        {done ? <Check size={14} className="text-emerald-500" /> : <Loader2 size={14} className="animate-spin text-primary" />}
        <span data-testid="work-bar-label" className="font-semibold">{label}</span>
        {step.total > 0 && (
          <span className="text-muted-foreground">
            {step.progress}/{step.total}
          </span>
        )}
        <span data-testid="work-bar-message" className="min-w-0 flex-1 truncate text-muted-foreground">
          {step.message || "In progress…"}
        </span>
        {stoppable && (
          <button
            type="button"
            title="Stop"
            aria-label="Stop"
            onClick={onStop}
            className="inline-flex items-center gap-1 rounded-md border border-border px-2 py-0.5 hover:bg-secondary"
          >
            <Square size={10} /> Stop
          </button>
        )}
      </div>
      <div className="mt-1.5 h-1 overflow-hidden rounded-full bg-secondary">
        <div className="h-full rounded-full bg-primary transition-[width]" style={{ width: `${workBarFill(step)}%` }} />
      </div>
    </div>
  );
}
