// What an answer's source chip opens in the knowledge panel: the cited
// memory or company file in the file view at the cited heading, or, for
// code and web sources and for a file the project no longer lists, the
// citation itself as its excerpt.
import { useEffect, useState } from "react";
import { ArrowLeft, Code2, ExternalLink, FileText, Globe } from "lucide-react";
import { openExternal } from "../shared/controlPlane";
import type { RagCitation } from "../shared/types";
import { findCitedFile, isFileCitation } from "./citedSource";
import { knowledgeCommands } from "./commands";
import { FileView, type FileViewRecord } from "./FileView";

export const MISSING_FILE = "This file is no longer in the project’s knowledge.";

interface Props {
  citation: RagCitation;
  projectId: string | null;
  onBack: () => void;
}

// Until the project's file is found, the view names the cited path.
function citedRecord(citation: RagCitation, projectId: string | null): FileViewRecord {
  const company = citation.source === "company_kb";
  return {
    id: citation.sourcePath,
    projectId: company ? "company-kb" : (projectId ?? ""),
    filename: citation.sourcePath,
    filepath: citation.sourcePath,
  };
}

async function readText(read: () => Promise<string>, failure: string): Promise<string> {
  try {
    return await read();
  } catch {
    return failure;
  }
}

export function CitedSource({ citation, projectId, onBack }: Props) {
  const file = isFileCitation(citation);
  const [record, setRecord] = useState<FileViewRecord>(() => citedRecord(citation, projectId));
  const [content, setContent] = useState("");
  const [loading, setLoading] = useState(file);
  const [missing, setMissing] = useState(false);

  useEffect(() => {
    if (!isFileCitation(citation)) return;
    let live = true;
    setRecord(citedRecord(citation, projectId));
    setContent("");
    setLoading(true);
    setMissing(false);
    const load = async () => {
      if (citation.source === "company_kb") {
        const text = await readText(() => knowledgeCommands.readKbFile(citation.sourcePath), "Failed to load file.");
        if (live) setContent(text);
        return;
      }
      const files = projectId
        ? await knowledgeCommands.listKnowledgeFiles(projectId).catch((err: unknown) => {
            console.warn("Failed to load knowledge files:", err);
            return [];
          })
        : [];
      const found = findCitedFile(citation, files);
      if (!live) return;
      if (!found) {
        setMissing(true);
        return;
      }
      setRecord(found);
      const text = await readText(() => knowledgeCommands.readKnowledgeFile(found.filepath), "Error loading file content.");
      if (live) setContent(text);
    };
    void load().finally(() => {
      if (live) setLoading(false);
    });
    return () => {
      live = false;
    };
  }, [citation, projectId]);

  if (file && !missing) {
    return (
      <FileView file={record} content={content} loading={loading} onBack={onBack} focusHeading={citation.heading} focusLines={citation} />
    );
  }
  return <CitedExcerpt citation={citation} onBack={onBack} note={missing ? MISSING_FILE : undefined} />;
}

const EXCERPT_LOOK: Record<string, { icon: typeof Globe; kind: string }> = {
  web: { icon: Globe, kind: "Web page" },
  code: { icon: Code2, kind: "Code" },
  memory: { icon: FileText, kind: "Document" },
  company_kb: { icon: FileText, kind: "Document" },
};

// A code source's cited lines, numbered from where they stand in the file.
function CitedLines({ citation }: { citation: RagCitation }) {
  const first = citation.startLine && citation.startLine > 0 ? citation.startLine : null;
  const lines = (citation.excerpt ?? "").split("\n");
  return (
    <div data-testid="cited-lines">
      {first !== null && (
        <div className="mb-1 text-muted-foreground" data-testid="cited-lines-range">
          {citation.endLine && citation.endLine > first ? `Lines ${first}\u2013${citation.endLine}` : `Line ${first}`}
        </div>
      )}
      <pre className="overflow-x-auto rounded-md border border-border bg-secondary/40 p-2 font-mono text-[11px] leading-relaxed">
        {lines.map((line, i) => (
          <div key={i} className="flex gap-3">
            {first !== null && (
              <span className="w-8 shrink-0 select-none text-right text-muted-foreground" aria-hidden>
                {first + i}
              </span>
            )}
            <code className="whitespace-pre">{line}</code>
          </div>
        ))}
      </pre>
    </div>
  );
}

function CitedExcerpt({ citation, onBack, note }: { citation: RagCitation; onBack: () => void; note?: string }) {
  const { icon: Icon, kind } = EXCERPT_LOOK[citation.source] ?? { icon: FileText, kind: "Source" };
  const heading = citation.heading.trim();
  const link = citation.source === "web" && /^https?:\/\//i.test(citation.sourcePath);
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="cited-excerpt" data-source={citation.source}>
      <div className="flex items-center gap-2 border-b border-border px-3 py-2">
        <button type="button" title="Back to file list" aria-label="Back to file list" className="rounded p-1 hover:bg-secondary" onClick={onBack}>
          <ArrowLeft size={16} />
        </button>
        <Icon size={18} className="shrink-0 text-primary" aria-hidden />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-semibold" data-testid="cited-excerpt-title">
            {heading || citation.sourcePath}
          </div>
          <div className="text-xs text-muted-foreground">{kind}</div>
        </div>
      </div>
      <div className="space-y-2 px-3 py-3 text-xs">
        <div className="break-all font-mono text-muted-foreground" data-testid="cited-excerpt-path">
          {citation.sourcePath}
        </div>
        {note && <p className="text-amber-600 dark:text-amber-300">{note}</p>}
        {citation.excerpt && <CitedLines citation={citation} />}
        {link && (
          <button
            type="button"
            className="inline-flex items-center gap-1 rounded-md border border-border px-2 py-1 hover:bg-secondary"
            onClick={() => openExternal(citation.sourcePath).catch((err: unknown) => console.warn("Failed to open link:", err))}
          >
            <ExternalLink size={12} /> Open in browser
          </button>
        )}
      </div>
    </div>
  );
}
