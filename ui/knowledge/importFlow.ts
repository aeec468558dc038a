// Adding chosen files or a folder to a project's memory: the target
// project, the duplicate question and the import, reported as a status.
import type { KnowledgeFile, Project } from "../api/types";
import { errorText } from "../util/text";
import { knowledgeCommands } from "./commands";
import { askDuplicateChoice } from "./duplicates";
import { importProjectFor } from "./projectNames";
import { useProjectStore } from "./projectStore";

export type ImportStatusKind = "idle" | "importing" | "success" | "empty" | "error";

export interface ImportStatus {
  kind: ImportStatusKind;
  message: string;
}

export const IDLE: ImportStatus = { kind: "idle", message: "" };

export interface ImportCallbacks {
  setStatus: (status: ImportStatus) => void;
  // The project's whole list after the import.
  showFiles: (projectId: string, files: KnowledgeFile[]) => void;
}

const files = (n: number) => (n === 1 ? "file" : "files");

// The active project; else the first listed, made active; else a new local
// collection named after the chosen paths, put first and made active.
export async function targetProject(paths: string[]): Promise<Project> {
  const store = useProjectStore.getState();
  const active = store.projects.find((p) => p.id === store.activeProjectId);
  if (active) return active;
  if (store.projects.length > 0) {
    store.setActiveProject(store.projects[0].id);
    return store.projects[0];
  }
  const { name, localPath } = importProjectFor(paths);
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
export async function importIntoProject(project: Project, paths: string[], cb: ImportCallbacks): Promise<void> {
  try {
    cb.setStatus({ kind: "importing", message: "Checking your files\u2026" });
    const duplicates = await knowledgeCommands.checkKnowledgeDuplicates(project.id, paths);
    const choice = await askDuplicateChoice(duplicates);
    if (!choice) {
      cb.setStatus(IDLE);
      return;
    }
    cb.setStatus({ kind: "importing", message: "Importing\u2026" });
    const before = new Set((await knowledgeCommands.listKnowledgeFiles(project.id)).map((f) => f.id));
    const result = await knowledgeCommands.importKnowledgeFiles(project.id, paths, choice);
    if (useProjectStore.getState().activeProjectId === project.id) cb.showFiles(project.id, result);
    const added = result.filter((f) => !before.has(f.id)).length;
    const replaced = choice === "replace" ? duplicates.length : 0;
    if (added === 0 && replaced === 0) {
      cb.setStatus({ kind: "empty", message: "No supported files found in the selection." });
      return;
    }
    const store = useProjectStore.getState();
    store.updateProject(project.id, { status: "ready" });
    store.clearAnalysisProgress(project.id);
    cb.setStatus({
      kind: "success",
      message:
        replaced > 0
          ? `Updated ${replaced} existing ${files(replaced)} \u2014 ready to ask.`
          : `Imported ${added} ${files(added)} \u2014 ready to ask.`,
    });
  } catch (err) {
    cb.setStatus({ kind: "error", message: errorText(err) || "Import failed. Please try again." });
  }
}

// The whole flow after a dialog: nothing chosen ends silently; failures
// before the import show the picker's fallback text.
export async function addChosenPaths(
  choose: () => Promise<string[]>,
  pickerFallback: string,
  cb: ImportCallbacks,
): Promise<void> {
  let project: Project;
  let paths: string[];
  try {
    paths = await choose();
    if (paths.length === 0) return;
    cb.setStatus({ kind: "importing", message: "Preparing workspace..." });
    project = await targetProject(paths);
  } catch (err) {
    cb.setStatus({ kind: "error", message: errorText(err) || pickerFallback });
    return;
  }
  await importIntoProject(project, paths, cb);
}
