// Choosing files to import, the same in the desktop window and in a plain
// browser: the window's dialog gives paths; a browser's own chooser gives
// files, which are stored as temporary uploads (each under the user's own
// file name) and handed on by their paths. Each file has its own outcome: a
// refused one is named with the back end's reason and never stops the rest.
import { browserChooser, dialogPaths, isBrowserModeDialogs, openDialog, type OpenDialogOptions } from "../api/shell";
import { errorText } from "../util/text";
import { knowledgeCommands } from "./commands";

export interface Refusal {
  name: string;
  reason: string;
}

export interface Chosen {
  paths: string[];
  refused: Refusal[];
  // The paths are temporary uploads: they are gone after their import, so
  // none may become a project's local folder.
  uploaded: boolean;
}

export const NOTHING_CHOSEN: Chosen = { paths: [], refused: [], uploaded: false };

// The folders an import's walk of a chosen folder skips, and its depth limit.
const SKIPPED_FOLDERS = new Set([".git", "dist", "build", ".next", "target", ".memory", "__pycache__", "node_modules"]);
const MAX_DEPTH = 5;

// Whether a file of a chosen folder ("folder/sub/x.md") is one the import's
// own walk of that folder would take.
export function walkTakes(relativePath: string): boolean {
  const parts = relativePath.split("/").filter((p) => p !== "");
  if (parts.length - 1 > MAX_DEPTH) return false;
  return parts.slice(0, -1).every((dir) => !SKIPPED_FOLDERS.has(dir));
}

export async function fileBytes(file: Blob): Promise<Uint8Array> {
  if (typeof file.arrayBuffer === "function") return new Uint8Array(await file.arrayBuffer());
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(file);
  });
}

// Stores each file as a temporary upload, one after another (a large file's
// Base64 text is held once at a time): the stored paths, and each refused
// file with the back end's reason.
export async function uploadEach(files: Array<{ file: Blob; name: string }>): Promise<Chosen> {
  const out: Chosen = { paths: [], refused: [], uploaded: true };
  for (const { file, name } of files) {
    try {
      out.paths.push(await knowledgeCommands.saveTempUpload(await fileBytes(file), name));
    } catch (err) {
      out.refused.push({ name, reason: errorText(err) || "Upload failed." });
    }
  }
  return out;
}

// What the user picked, before anything is stored: the window dialog's
// paths, or the browser chooser's files (a folder's files it would walk).
export type Picked = { paths: string[] } | { files: File[] };

export const pickedNames = (picked: Picked): string[] =>
  "paths" in picked ? picked.paths : picked.files.map((f) => f.name);

// Opens the window's dialog, or in a browser the browser's chooser. A
// cancelled choice is an empty pick; a failing window dialog rejects.
export async function pickFiles(options: OpenDialogOptions): Promise<Picked> {
  try {
    const paths = dialogPaths(await openDialog(options));
    return { paths: options.directory ? paths.slice(0, 1) : paths };
  } catch (err) {
    if (!isBrowserModeDialogs(err)) throw err;
  }
  const files = await browserChooser(options);
  if (!files) return { paths: [] };
  return { files: options.directory ? files.filter((f) => walkTakes(f.webkitRelativePath || f.name)) : files };
}

// The pick as paths the back end can read: a browser's files are stored as
// uploads under their own names first.
export async function pickedPaths(picked: Picked): Promise<Chosen> {
  if ("paths" in picked) return { paths: picked.paths, refused: [], uploaded: false };
  return uploadEach(picked.files.map((file) => ({ file, name: file.name })));
}

// A pick, stored: NOTHING_CHOSEN when cancelled; a folder is one path in the
// window and its files in a browser.
export async function chooseFiles(options: OpenDialogOptions): Promise<Chosen> {
  const picked = await pickFiles(options);
  if (pickedNames(picked).length === 0) return NOTHING_CHOSEN;
  return pickedPaths(picked);
}

// "Release Checklist.md: Empty upload."
export function refusalLine(refusal: Refusal): string {
  return `${refusal.name}: ${refusal.reason}`;
}

