// How a knowledge file is named and marked in lists: its display title, its
// kind by extension and the icon of its category.
import {
  Boxes,
  Code2,
  FileSpreadsheet,
  FileText,
  File as FileIcon,
  FileType2,
  Image as ImageIcon,
  Network,
  NotebookText,
  Settings2,
  BookOpen,
  type LucideIcon,
} from "lucide-react";
import { countNoun } from "../util/text";

const TITLE_EXTENSION = /\.(md|markdown|pdf|doc|docx|xls|xlsx|ods|csv|txt|png|jpg|jpeg|webp|gif)$/i;

// The file name without its folder and known extension, otherwise as the
// user wrote it ("field-guide" stays "field-guide"); the bare name when
// nothing else is left.
export function fileDisplayTitle(filename: string): string {
  const name = filename.split(/[/\\]/).pop() ?? filename;
  const title = name.replace(TITLE_EXTENSION, "").trim();
  return title || name;
}

export type FileKind = "Image" | "Spreadsheet" | "PDF" | "Word" | "Note" | "File";

const KIND_RULES: Array<[RegExp, FileKind]> = [
  [/\.(png|jpg|jpeg|webp|gif)$/, "Image"],
  [/\.(xlsx|xls|ods|csv)$/, "Spreadsheet"],
  [/\.pdf$/, "PDF"],
  [/\.(doc|docx)$/, "Word"],
  [/\.(md|markdown|txt)$/, "Note"],
];

export function fileKind(filename: string): FileKind {
  const lower = filename.toLowerCase();
  return KIND_RULES.find(([pattern]) => pattern.test(lower))?.[1] ?? "File";
}

// A memory file's kind: that of the file it was imported from, so a PDF
// converted to Markdown still reads as a PDF; else that of its own name.
export function knowledgeFileKind(file: { filename: string; sourceName?: string | null }): FileKind {
  return fileKind(file.sourceName || file.filename);
}

export const KIND_LOOK: Record<FileKind, { icon: LucideIcon; colour: string }> = {
  Image: { icon: ImageIcon, colour: "text-fuchsia-500" },
  Spreadsheet: { icon: FileSpreadsheet, colour: "text-emerald-500" },
  PDF: { icon: FileType2, colour: "text-red-500" },
  Word: { icon: FileText, colour: "text-blue-500" },
  Note: { icon: NotebookText, colour: "text-amber-500" },
  File: { icon: FileIcon, colour: "text-muted-foreground" },
};

const CATEGORY_ICONS: Record<string, LucideIcon> = {
  api: Network,
  architecture: Boxes,
  code: Code2,
  docs: BookOpen,
  config: Settings2,
};

// The category's own icon, or null when the file-kind icon stands.
export function categoryIcon(category: string | null | undefined): LucideIcon | null {
  return (category && CATEGORY_ICONS[category.toLowerCase()]) || null;
}

// Counts with the locale's digit grouping.
export const formatCount = (n: number): string => n.toLocaleString();

// The local date of a time text, or "" when it does not parse.
export function localDate(time: string | null | undefined): string {
  if (!time) return "";
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? "" : date.toLocaleDateString();
}

export function localDateTime(time: string | null | undefined): string {
  if (!time) return "";
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? "" : date.toLocaleString();
}

// "1 file" / "3 files".
export const plural = (n: number, word: string, many = `${word}s`): string => `${n} ${countNoun(n, word, many)}`;
