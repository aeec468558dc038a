// The source an answer's chip asked to see, shown by the knowledge panel:
// memory and company files in the file view at the cited heading, the other
// sources as their excerpt.
import { create } from "zustand";
import type { KnowledgeFile } from "./types";
import type { RagCitation } from "../shared/types";
import { useLayoutStore } from "../shared/layoutStore";
import { useProjectStore } from "../shared/projectStore";

export interface CitedSourceRequest {
  citation: RagCitation;
  // The project whose answer cited it: another project's panel ignores it.
  projectId: string | null;
}

interface CitedSourceState {
  request: CitedSourceRequest | null;
  show: (request: CitedSourceRequest) => void;
  clear: () => void;
}

export const useCitedSourceStore = create<CitedSourceState>()((set) => ({
  request: null,
  show: (request) => set({ request }),
  clear: () => set({ request: null }),
}));

// Opens the knowledge panel's memory tab on a citation of an answer in the
// active project.
export function openCitedSource(citation: RagCitation): void {
  const layout = useLayoutStore.getState();
  layout.setRightTab("memory");
  layout.setRightPanelOpen(true);
  useCitedSourceStore.getState().show({ citation, projectId: useProjectStore.getState().activeProjectId });
}

// Whether the citation names a file the file view can show.
export function isFileCitation(citation: RagCitation): boolean {
  return citation.source === "memory" || citation.source === "company_kb";
}

const baseName = (path: string): string => path.split(/[/\\]/).pop() ?? path;
const stem = (name: string): string => name.replace(/\.[^.]*$/, "");

// The project file a memory citation names: the file of that name, else the
// Markdown file an import made of it (report.pdf was imported as report.md);
// null when the project lists neither.
export function findCitedFile(citation: RagCitation, files: readonly KnowledgeFile[]): KnowledgeFile | null {
  const name = baseName(citation.sourcePath);
  if (name === "") return null;
  const exact = files.find((f) => f.filename === name || baseName(f.filepath) === name);
  if (exact) return exact;
  const converted = `${stem(name)}.md`.toLowerCase();
  return files.find((f) => f.filename.toLowerCase() === converted) ?? null;
}

// The cited lines of a file's text (from 1, inclusive) as offsets, the last
// line without its break; null when the citation names no lines or they lie
// beyond the text (a file changed since).
export function citedLines(text: string, citation: Pick<RagCitation, "startLine" | "endLine">): { start: number; end: number } | null {
  const first = citation.startLine ?? 0;
  const last = citation.endLine ?? 0;
  if (!Number.isInteger(first) || !Number.isInteger(last) || first < 1 || last < first) return null;
  let start = 0;
  for (let line = 1; line < first; line++) {
    const next = text.indexOf("\n", start);
    if (next < 0) return null;
    start = next + 1;
  }
  let end = start;
  for (let line = first; ; line++) {
    const next = text.indexOf("\n", end);
    if (line === last || next < 0) {
      end = next < 0 ? text.length : next;
      break;
    }
    end = next + 1;
  }
  if (start >= text.length) return null;
  return { start, end: text.slice(start, end).endsWith("\r") ? end - 1 : end };
}

// Where the cited heading stands in a file's text: the first line that, like
// the chunker reads headings, begins with "#" and, once the leading "#"s and
// the white space around the rest are gone, is the heading. Offsets of the
// line without its break; null when no line is (the start of a file is cited
// by the file's name, and a fresh import by "Fresh import").
export function headingLine(text: string, heading: string): { start: number; end: number } | null {
  const wanted = heading.trim();
  if (wanted === "") return null;
  let start = 0;
  while (start <= text.length) {
    const next = text.indexOf("\n", start);
    const end = next < 0 ? text.length : next;
    const line = text.slice(start, end).replace(/\r$/, "");
    if (line.startsWith("#") && line.replace(/^#+/, "").trim() === wanted) return { start, end: start + line.length };
    if (next < 0) break;
    start = next + 1;
  }
  return null;
}
