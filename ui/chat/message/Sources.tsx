// The sources of an answer, and the chips the waiting card and the list
// share. A listed chip opens its source in the knowledge panel.
import { useState } from "react";
import { BookOpen, ChevronDown, Code2, FileText, Globe, type LucideIcon } from "lucide-react";
import type { RagCitation } from "../../shared/types";
import { openCitedSource } from "../../knowledge";
import { citationKind, citationTooltip, sourceShortName } from "./citations";

const LOOK: Record<string, { icon: LucideIcon; colour: string }> = {
  code: { icon: Code2, colour: "text-sky-400" },
  company_kb: { icon: BookOpen, colour: "text-emerald-400" },
  web: { icon: Globe, colour: "text-amber-400" },
};
const DEFAULT_LOOK = { icon: FileText, colour: "text-primary" };

export function SourceIcon({ source, size = 12 }: { source: string; size?: number }) {
  const { icon: Icon, colour } = LOOK[source] ?? DEFAULT_LOOK;
  return <Icon size={size} className={`shrink-0 ${colour}`} />;
}

const CHIP = "inline-flex max-w-[14rem] items-center gap-1 rounded-full border border-border bg-secondary/60 px-2 py-0.5 text-[11px]";

interface ChipProps {
  citation: RagCitation;
  withKind?: boolean;
  // Makes the chip a button, named by the heading and the path.
  onOpen?: (citation: RagCitation) => void;
}

export function CitationChip({ citation, withKind = true, onOpen }: ChipProps) {
  const tooltip = citationTooltip(citation);
  const inner = (
    <>
      <SourceIcon source={citation.source} />
      {withKind && <span className="font-medium text-muted-foreground">{citationKind(citation)}</span>}
      <span className="truncate">{sourceShortName(citation.sourcePath)}</span>
    </>
  );
  if (!onOpen) {
    return (
      <span data-testid="citation-chip" title={tooltip} className={CHIP}>
        {inner}
      </span>
    );
  }
  return (
    <button
      type="button"
      data-testid="citation-chip"
      title={tooltip}
      aria-label={tooltip || citation.sourcePath}
      onClick={() => onOpen(citation)}
      className={`${CHIP} hover:border-primary/50 hover:bg-primary/10 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-primary`}
    >
      {inner}
    </button>
  );
}

export function Sources({ citations }: { citations: RagCitation[] }) {
  const [open, setOpen] = useState(false);
  if (citations.length === 0) return null;
  return (
    <div className="mt-2" data-testid="sources">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
        className="inline-flex items-center gap-1.5 rounded-md px-1.5 py-0.5 text-xs text-muted-foreground hover:bg-secondary"
      >
        <BookOpen size={12} className="text-primary" />
        <span>Sources</span>
        <span data-testid="sources-count" className="rounded-full bg-primary/15 px-1.5 text-[10px] text-primary">
          {citations.length}
        </span>
        <ChevronDown size={12} className={`transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      {open && (
        <div className="mt-1.5 flex flex-wrap gap-1.5">
          {citations.map((c, i) => (
            <CitationChip key={i} citation={c} onOpen={openCitedSource} />
          ))}
        </div>
      )}
    </div>
  );
}
