// Adding chosen files or a folder to a project's memory: the target
// project, the duplicate question and the import, reported as a status.
import { subscribe } from "../api/transport";
import type { KnowledgeFile } from "./types";
import type { Project } from "../shared/types";
import { errorText } from "../util/text";
import type { Chosen, Refusal } from "./choose";
import { knowledgeCommands } from "./commands";
import { askDuplicateChoice } from "./duplicates";
import { importProjectFor } from "./projectNames";
import { useProjectStore } from "../shared/projectStore";

export type ImportStatusKind = "idle" | "importing" | "success" | "empty" | "error";

export interface ImportStatus {
  kind: ImportStatusKind;
  message: string;
  // The chosen files that were not imported, each with its reason.
  refused?: Refusal[];
}

// The import's own events: one before each file, one when the run ends.
export const IMPORT_PROGRESS_EVENT = "knowledge-import-progress";
export const IMPORT_DONE_EVENT = "knowledge-import-done";

export interface ImportProgress {
  projectId: string;
  current: number;
  total: number;
  name: string;
}

export interface ImportDone {
  projectId: string;
  imported: string[];
  refused: Refusal[];
}

// "Importing 3 of 9 — libtasn1.pdf", for a run of several files only.
export function progressLine(p: ImportProgress): string | null {
  return p.total > 1 ? `Importing ${p.current} of ${p.total} \u2014 ${p.name}` : null;
}

export interface ImportWatch {
  // The refusals of the project's import, once its end event came: the
  // event and the command's answer travel apart, so after a run that told
  // its progress the end is awaited, for `waitMs` at most.
  refused: (waitMs?: number) => Promise<Refusal[]>;
  stop: () => void;
}

export const DONE_WAIT_MS = 3000;

export const IDLE: ImportStatus = { kind: "idle", message: "" };

export interface ImportCallbacks {
  setStatus: (status: ImportStatus) => void;
  // The project's whole list after the import.
  showFiles: (projectId: string, files: KnowledgeFile[]) => void;
}

// Follows the imports of one project from before the import is asked for,
// so that none of its events is missed.
export async function watchImport(projectId: string, onProgress: (p: ImportProgress) => void): Promise<ImportWatch> {
  let refused: Refusal[] = [];
  let ended = false;
  let started = false;
  let wake: (() => void) | null = null;
  const ends = await Promise.all([
    subscribe(IMPORT_PROGRESS_EVENT, (payload) => {
      const p = payload as ImportProgress | null;
      if (!p || p.projectId !== projectId) return;
      started = true;
      onProgress(p);
    }),
    subscribe(IMPORT_DONE_EVENT, (payload) => {
      const d = payload as ImportDone | null;
      if (!d || d.projectId !== projectId) return;
      if (Array.isArray(d.refused)) refused = refused.concat(d.refused);
      ended = true;
      wake?.();
    }),
  ]).catch((err) => {
    console.warn("Import progress unavailable:", err);
    ended = true;
    return [] as Array<() => void>;
  });
  const waitForEnd = (waitMs: number) =>
    ended || !started
      ? Promise.resolve()
      : new Promise<void>((resolve) => {
          const timer = setTimeout(resolve, waitMs);
          wake = () => {
            clearTimeout(timer);
            resolve();
          };
        });
  return {
    refused: async (waitMs = DONE_WAIT_MS) => {
      await waitForEnd(waitMs);
      return refused;
    },
    stop: () => ends.forEach((end) => end()),
  };
}

const files = (n: number) => (n === 1 ? "file" : "files");

// A project whose files are in is ready for questions, in the page and in
// its row, so that it still reads ready after a restart.
// It resolves once the row is written (a failure is only logged), so a flow
// can say "ready" when it is.
export async function markProjectReady(projectId: string): Promise<void> {
  useProjectStore.getState().updateProject(projectId, { status: "ready" });
  await knowledgeCommands
    .updateProjectStatus(projectId, "ready")
    .catch((err) => console.warn("Could not store the project's ready status:", err));
}

// A status naming the refused files, when there are any.
function status(kind: ImportStatusKind, message: string, refused: Refusal[] = []): ImportStatus {
  return refused.length > 0 ? { kind, message, refused } : { kind, message };
}

// The active project; else the first listed, made active; else a new local
// collection named after the chosen paths, put first and made active.
export async function targetProject(paths: string[], uploaded = false): Promise<Project> {
  const store = useProjectStore.getState();
  const active = store.projects.find((p) => p.id === store.activeProjectId);
  if (active) return active;
  if (store.projects.length > 0) {
    store.setActiveProject(store.projects[0].id);
    return store.projects[0];
  }
  const { name, localPath: chosenFolder } = importProjectFor(paths);
  // An upload is removed after its import: it is no project's folder.
  const localPath = uploaded ? null : chosenFolder;
  const project = await knowledgeCommands.addProject(
    localPath ? { name, type: "git_local", localPath } : { name, type: "git_local" },
  );
  const after = useProjectStore.getState();
  after.addProject(project);
  after.setActiveProject(project.id);
  return project;
}

// Imports the paths into the project. New files are the result's rows that
// the project did not list just before, so a skipped file is never counted
// and a kept-both copy is.
export async function importIntoProject(
  project: Project,
  paths: string[],
  cb: ImportCallbacks,
  earlier: Refusal[] = [],
): Promise<void> {
  let watch: ImportWatch | null = null;
  try {
    cb.setStatus({ kind: "importing", message: "Checking your files\u2026" });
    const duplicates = await knowledgeCommands.checkKnowledgeDuplicates(project.id, paths);
    const choice = await askDuplicateChoice(duplicates);
    if (!choice) {
      cb.setStatus(IDLE);
      return;
    }
    cb.setStatus(status("importing", "Importing\u2026", earlier));
    const before = new Set((await knowledgeCommands.listKnowledgeFiles(project.id)).map((f) => f.id));
    watch = await watchImport(project.id, (p) => {
      const line = progressLine(p);
      if (line) cb.setStatus(status("importing", line, earlier));
    });
    const result = await knowledgeCommands.importKnowledgeFiles(project.id, paths, choice);
    const refused = earlier.concat(await watch.refused());
    if (useProjectStore.getState().activeProjectId === project.id) cb.showFiles(project.id, result);
    const added = result.filter((f) => !before.has(f.id)).length;
    const replaced = choice === "replace" ? duplicates.length : 0;
    if (added === 0 && replaced === 0) {
      cb.setStatus(status("empty", "No supported files found in the selection.", refused));
      return;
    }
    await markProjectReady(project.id);
    useProjectStore.getState().clearAnalysisProgress(project.id);
    cb.setStatus(
      status(
        "success",
        replaced > 0
          ? `Updated ${replaced} existing ${files(replaced)} \u2014 ready to ask.`
          : `Imported ${added} ${files(added)} \u2014 ready to ask.`,
        refused,
      ),
    );
  } catch (err) {
    cb.setStatus(status("error", errorText(err) || "Import failed. Please try again.", earlier));
  } finally {
    watch?.stop();
  }
}

// The whole flow after a dialog: nothing chosen ends silently; failures
// before the import show the picker's fallback text.
export async function addChosenPaths(
  choose: () => Promise<Chosen>,
  pickerFallback: string,
  cb: ImportCallbacks,
): Promise<void> {
  let project: Project;
  let chosen: Chosen;
  try {
    chosen = await choose();
    if (chosen.paths.length === 0) {
      // Every chosen file was refused on its way in: each is named.
      if (chosen.refused.length > 0)
        cb.setStatus(status("empty", "No supported files found in the selection.", chosen.refused));
      return;
    }
    cb.setStatus(status("importing", "Preparing workspace...", chosen.refused));
    project = await targetProject(chosen.paths, chosen.uploaded);
  } catch (err) {
    cb.setStatus({ kind: "error", message: errorText(err) || pickerFallback });
    return;
  }
  await importIntoProject(project, chosen.paths, cb, chosen.refused);
}
