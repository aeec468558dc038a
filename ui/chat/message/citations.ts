// Display rules for an answer's sources.
import type { RagCitation } from "../../shared/types";

// The first citation of each (source, path) pair, in order.
export function uniqueCitations(citations: readonly RagCitation[] | undefined): RagCitation[] {
  const seen = new Set<string>();
  const out: RagCitation[] = [];
  for (const c of citations ?? []) {
    const key = JSON.stringify([c.source, c.sourcePath]);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(c);
  }
  return out;
}

export function sourceLabel(source: string): string {
  if (source === "code") return "Code";
  if (source === "company_kb" || source === "memory") return "Doc";
  if (source === "web") return "Web";
  return source;
}

const FILE_KINDS: Array<[string[], string]> = [
  [[".pdf"], "PDF"],
  [[".doc", ".docx"], "Word"],
  [[".xls", ".xlsx", ".csv"], "Sheet"],
  [[".png", ".jpg", ".jpeg", ".webp", ".gif"], "Image"],
  [[".md", ".markdown"], "Note"],
];

export function sourceFileKind(path: string): string {
  const lower = path.toLowerCase();
  for (const [endings, kind] of FILE_KINDS) if (endings.some((e) => lower.endsWith(e))) return kind;
  return "File";
}

export function citationKind(c: RagCitation): string {
  return c.source === "memory" || c.source === "company_kb" ? sourceFileKind(c.sourcePath) : sourceLabel(c.source);
}

export function sourceShortName(path: string): string {
  if (/^https?:\/\//i.test(path)) {
    try {
      return new URL(path).hostname.replace(/^www\./, "");
    } catch {
      // not a URL after all: treated as a path
    }
  }
  const parts = path.split(/[/\\]/);
  const last = parts[parts.length - 1] || path;
  const stripped = last.replace(/\.md$/i, "");
  return stripped === "" ? last : stripped;
}

export function citationTooltip(c: RagCitation): string {
  return [c.heading, c.sourcePath].filter((p) => p && p.trim() !== "").join(" · ");
}
