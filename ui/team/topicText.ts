// How topics and their items read in the topics panel and the grouping
// notice: the cleaned summary, the item label and the name match.
import { fileDisplayTitle, fileKind } from "../knowledge";
import { cutCodePoints } from "../util/text";

export const SUMMARY_PREVIEW_LENGTH = 72;

// A topic summary without its Markdown marks and import notes, on one line.
export function cleanSummary(summary: string | null | undefined): string {
  return (summary ?? "")
    .replace(/\*\*/g, "")
    .replace(/`+/g, "")
    .replace(/^#+\s*/gm, "")
    .replace(/>\s*imported from[^.\r\n]*/gi, "")
    .replace(/\s+/g, " ")
    .trim();
}

export function summaryPreview(summary: string | null | undefined): string {
  return cutCodePoints(cleanSummary(summary), SUMMARY_PREVIEW_LENGTH);
}

export function itemCountText(count: number): string {
  return `${count} item${count === 1 ? "" : "s"}`;
}

// What an item is, for its row: the file kind of its title when that says
// more than "File" or "Note", else what the item's kind and title tell.
export function itemLabel(kind: string, title: string): string {
  const byName = fileKind(title);
  if (byName !== "File" && byName !== "Note") return byName;
  const lower = title.toLowerCase();
  if (kind === "image") return "Image";
  if (kind === "chat_summary") return "Chat";
  if (lower.endsWith(".pdf") || lower.includes("imported from pdf")) return "PDF";
  if (lower.endsWith(".doc") || lower.endsWith(".docx")) return "Word";
  if (kind === "document") return "Doc";
  return byName;
}

function nameKey(text: string): string {
  return fileDisplayTitle(text)
    .toLowerCase()
    .replace(/[^a-z0-9]/g, "");
}

// Whether two names stand for the same thing: equal or one inside the
// other once reduced to lower-case letters and digits.
export function namesMatch(a: string | null | undefined, b: string | null | undefined): boolean {
  const x = nameKey(a ?? "");
  const y = nameKey(b ?? "");
  if (!x || !y) return false;
  return x === y || x.includes(y) || y.includes(x);
}
