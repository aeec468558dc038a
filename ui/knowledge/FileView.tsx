// One knowledge file's text, read-only: header, facts and the text as it is
// stored (never rendered as Markdown), scrolled to a cited heading when one
// is given.
import { useEffect, useRef } from "react";
import { ArrowLeft, Trash2 } from "lucide-react";
import type { KbFile } from "./types";
import { citedLines, headingLine } from "./citedSource";
import { fileDisplayTitle, formatCount, KIND_LOOK, knowledgeFileKind, localDate } from "./display";
import { countNoun } from "../util/text";

export interface FileViewRecord {
  id: string;
  projectId: string;
  filename: string;
  filepath: string;
  category?: string | null;
  wordCount?: number | null;
  updatedAt?: string | null;
  sourceName?: string | null;
}

export function kbFileRecord(file: KbFile): FileViewRecord {
  return {
    id: file.id,
    projectId: "company-kb",
    filename: file.relativePath,
    filepath: file.filepath,
    category: file.category,
    wordCount: file.wordCount,
    updatedAt: file.updatedAt,
  };
}

interface Props {
  file: FileViewRecord;
  content: string;
  loading: boolean;
  onBack: () => void;
  onDelete?: () => void;
  deleting?: boolean;
  // What of the text to mark and scroll to (an answer's source): its cited
  // lines, else its heading.
  focusHeading?: string;
  focusLines?: { startLine?: number; endLine?: number };
}

export function FileView({ file, content, loading, onBack, onDelete, deleting = false, focusHeading, focusLines }: Props) {
  const kind = knowledgeFileKind(file);
  const { icon: Icon, colour } = KIND_LOOK[kind];
  const date = localDate(file.updatedAt);
  const lines = !loading && focusLines ? citedLines(content, focusLines) : null;
  const cited = lines ?? (!loading && focusHeading ? headingLine(content, focusHeading) : null);
  const mark = useRef<HTMLElement>(null);
  const citedAt = cited?.start;
  useEffect(() => {
    if (citedAt !== undefined) mark.current?.scrollIntoView?.({ block: "start" });
  }, [citedAt, content]);
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="file-view">
      <div className="flex items-center gap-2 border-b border-border px-3 py-2">
        <button type="button" title="Back to file list" aria-label="Back to file list" className="rounded p-1 hover:bg-secondary" onClick={onBack}>
          <ArrowLeft size={16} />
        </button>
        <Icon size={18} className={`shrink-0 ${colour}`} aria-hidden />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-semibold" data-testid="file-view-title">{fileDisplayTitle(file.filename)}</div>
          <div className="text-xs text-muted-foreground">{kind}</div>
        </div>
        {onDelete && (
          <button
            type="button"
            title="Delete from knowledge repo"
            aria-label="Delete from knowledge repo"
            disabled={deleting}
            className={`rounded p-1 text-destructive hover:bg-destructive/10 disabled:opacity-50 ${deleting ? "animate-pulse" : ""}`}
            onClick={onDelete}
          >
            <Trash2 size={16} />
          </button>
        )}
      </div>
      <div className="flex flex-wrap items-center gap-2 px-3 py-1.5 text-xs text-muted-foreground">
        {file.category && <span className="rounded-full bg-secondary px-2 py-0.5">{file.category}</span>}
        {file.wordCount != null && <span>{`${formatCount(file.wordCount)} ${countNoun(file.wordCount, "word")}`}</span>}
        {date && <span>{date}</span>}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-3 pb-3">
        {loading ? (
          <div className="space-y-2 pt-2" data-testid="file-view-loading">
            {Array.from({ length: 8 }, (_, i) => (
              <div key={i} className={`shimmer h-3 rounded ${i % 3 === 2 ? "w-2/3" : "w-full"}`} />
            ))}
          </div>
        ) : (
          <pre className="whitespace-pre-wrap break-words font-mono text-xs leading-relaxed" data-testid="file-view-text">
            {cited ? (
              <>
                {content.slice(0, cited.start)}
                <mark ref={mark} data-testid="file-view-cited" data-cited={lines ? "lines" : "heading"} className="scroll-mt-2 rounded bg-primary/20 text-foreground">
                  {content.slice(cited.start, cited.end)}
                </mark>
                {content.slice(cited.end)}
              </>
            ) : (
              content
            )}
          </pre>
        )}
      </div>
    </div>
  );
}
