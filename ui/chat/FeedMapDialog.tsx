// The knowledge-scope question of a feed: the source, the existing scopes
// that might hold it and a new one; confirm continues the feed there.
import { useEffect, useState } from "react";
import { FolderPlus, Loader2 } from "lucide-react";
import type { FeedMapCandidate } from "./types";
import { Modal, ModalHeader } from "../shared/Modal";
import { cancelScope, confirmScope } from "./feeds";
import { useTurnStore } from "./turnStore";

// The chosen option: a candidate's index, or "new".
type Choice = number | "new";

const option = (selected: boolean) =>
  `flex w-full items-start gap-3 rounded-md border px-3 py-2 text-left text-sm disabled:cursor-not-allowed disabled:opacity-60 ${
    selected ? "border-primary bg-primary/10" : "border-border hover:bg-secondary"
  }`;

interface CandidateScopesProps {
  candidates: FeedMapCandidate[];
  choice: Choice;
  busy: boolean;
  onChoose: (choice: Choice) => void;
}

// The existing scopes that might hold the source, best first.
function CandidateScopes({ candidates, choice, busy, onChoose }: CandidateScopesProps) {
  return (
    <div className="mt-4">
      <div className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">Existing scopes</div>
      <ul className="mt-2 max-h-56 space-y-2 overflow-y-auto" data-testid="feed-map-candidates">
        {candidates.map((c, i) => (
          <li key={`${c.folder}-${i}`}>
            <button
              type="button"
              role="radio"
              aria-checked={choice === i}
              disabled={busy}
              className={option(choice === i)}
              onClick={() => onChoose(i)}
              data-testid="feed-map-candidate"
            >
              <span className="min-w-0 flex-1">
                <span className="block truncate font-medium">{c.projectName || c.slug}</span>
                <span className="block truncate text-xs text-muted-foreground">{c.folder}</span>
              </span>
              <span className="shrink-0 rounded-full bg-secondary px-2 py-0.5 text-xs" data-testid="feed-map-score">
                {c.score}
              </span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function FeedMapDialog() {
  const scope = useTurnStore((s) => s.scope);
  const busy = useTurnStore((s) => s.scopeBusy);
  const event = scope?.event ?? null;
  const candidates: FeedMapCandidate[] = event?.candidates ?? [];
  const [choice, setChoice] = useState<Choice>("new");

  useEffect(() => {
    setChoice((event?.candidates ?? []).length > 0 ? 0 : "new");
  }, [event]);

  if (!event) return null;
  const cancel = () => {
    if (!busy) void cancelScope();
  };
  const confirm = () => {
    const picked = choice === "new" ? null : candidates[choice] ?? null;
    void confirmScope(picked);
  };
  return (
    <Modal testId="feed-map-dialog" label="Confirm knowledge scope" onClose={cancel} locked={busy}>
      <ModalHeader title="Confirm knowledge scope" subtitle={`Map this ${event.sourceType} source before analyzing`} onClose={cancel} locked={busy} />
      <div className="mt-4 rounded-md border border-border bg-card/60 px-3 py-2 text-sm" data-testid="feed-map-source">
        <div className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">Source</div>
        <div className="mt-1 break-all font-mono text-xs">{event.sourceUrl}</div>
        <div className="mt-1 text-xs text-muted-foreground">
          {`Detected as ${event.sourceSlug}`}
          {event.proposedScore > 0 ? ` · best match score ${event.proposedScore}` : ""}
        </div>
      </div>
      {candidates.length > 0 && <CandidateScopes candidates={candidates} choice={choice} busy={busy} onChoose={setChoice} />}
      <button
        type="button"
        role="radio"
        aria-checked={choice === "new"}
        disabled={busy}
        className={`mt-3 ${option(choice === "new")}`}
        onClick={() => setChoice("new")}
        data-testid="feed-map-create-new"
      >
        <FolderPlus size={16} className="mt-0.5 shrink-0 text-primary" />
        <span className="min-w-0 flex-1">
          <span className="block font-medium">Create new scope</span>
          <span className="block truncate text-xs text-muted-foreground">{event.createNewFolder}</span>
        </span>
      </button>
      <div className="mt-5 flex justify-end gap-2">
        <button type="button" disabled={busy} onClick={cancel} className="rounded-md px-3 py-1.5 text-sm hover:bg-secondary disabled:opacity-50">
          Cancel
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={confirm}
          className="inline-flex items-center gap-2 rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground disabled:opacity-70"
        >
          {busy && <Loader2 size={14} className="animate-spin" />}
          {busy ? "Continuing…" : "Confirm & continue"}
        </button>
      </div>
    </Modal>
  );
}
