// The bar that tells when the back end grouped a new file or chat into an
// existing topic on its own, with an undo. Mounted once by the shell.
import { useEffect, useRef, useState } from "react";
import { Link2, X } from "lucide-react";
import type { AttachedMatchEvent } from "./types";
import { useEvent } from "../api/useEvent";
import { errorText } from "../util/text";
import { teamCommands } from "./commands";

export const MATCH_ATTACHED_EVENT = "context-match-attached";
export const NOTICE_LIFETIME_MS = 12_000;
export const NOTICES_KEPT = 3;

interface Notice {
  event: AttachedMatchEvent;
  dismissAt: number;
}

// The notices shown, newest last, each removed when its time is up or the
// user dismisses or undoes it.
function useGroupingNotices() {
  const [notices, setNotices] = useState<Notice[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const all = timers.current;
    return () => {
      alive.current = false;
      for (const timer of all.values()) clearTimeout(timer);
      all.clear();
    };
  }, []);

  const remove = (linkId: string) => {
    const timer = timers.current.get(linkId);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(linkId);
    setNotices((list) => list.filter((n) => n.event.linkId !== linkId));
  };

  useEvent(MATCH_ATTACHED_EVENT, (payload) => {
    const event = (payload ?? {}) as Partial<AttachedMatchEvent>;
    if (typeof event.linkId !== "string" || event.linkId === "") return;
    const linkId = event.linkId;
    const notice: Notice = { event: event as AttachedMatchEvent, dismissAt: Date.now() + NOTICE_LIFETIME_MS };
    setNotices((list) => [...list.filter((n) => n.event.linkId !== linkId), notice].slice(-NOTICES_KEPT));
    const previous = timers.current.get(linkId);
    if (previous !== undefined) clearTimeout(previous);
    timers.current.set(
      linkId,
      setTimeout(() => remove(linkId), NOTICE_LIFETIME_MS),
    );
  });
  return { notices, remove, alive };
}

export function GroupingNotice() {
  const { notices, remove, alive } = useGroupingNotices();
  const [undoing, setUndoing] = useState<string | null>(null);
  const newest = notices.at(-1);
  if (!newest) return null;
  const title = newest.event.artifactTitle || "File";
  const topic = newest.event.contextName || "this topic";

  const undo = () => {
    const linkId = newest.event.linkId;
    setUndoing(linkId);
    teamCommands
      .rejectContextLink(linkId)
      .then(() => {
        if (alive.current) remove(linkId);
      })
      .catch((err) => {
        if (alive.current) window.alert(errorText(err));
      })
      .finally(() => {
        if (alive.current) setUndoing(null);
      });
  };

  return (
    <div role="status" data-testid="grouping-notice" className="flex shrink-0 items-center gap-2 border-b border-border bg-primary/10 px-3 py-1.5 text-sm">
      <Link2 size={15} aria-hidden="true" className="shrink-0 text-primary" />
      <div className="min-w-0 flex-1">
        <div className="truncate font-medium" data-testid="grouping-notice-title">
          Grouped “{title}” with “{topic}”
        </div>
        <div className="truncate text-xs text-muted-foreground" data-testid="grouping-notice-detail">
          Looks related — undo if that doesn’t feel right.{notices.length > 1 ? ` (${notices.length} recent)` : ""}
        </div>
      </div>
      <button type="button" disabled={undoing !== null} onClick={undo} className="rounded border border-border px-2 py-0.5 text-xs font-medium hover:bg-secondary disabled:opacity-50">
        Undo
      </button>
      <button
        type="button"
        aria-label="Dismiss"
        disabled={undoing !== null}
        onClick={() => remove(newest.event.linkId)}
        className="rounded p-1 hover:bg-secondary disabled:opacity-50"
      >
        <X size={14} />
      </button>
    </div>
  );
}
