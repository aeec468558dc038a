// Repository analysis from the page: the kept log per project, one start
// used by every button, and cancelling.
import { create } from "zustand";
import { deviceStorage } from "../api/deviceStorage";
import type { Project } from "../shared/types";
import { useLayoutStore } from "../shared/layoutStore";
import { errorText } from "../util/text";
import { knowledgeCommands } from "./commands";
import { useProjectStore } from "../shared/projectStore";

export const LOG_LIMIT = 100;
export const logKey = (projectId: string) => `quenza-analysis-logs-${projectId}`;

// The stored log: its last 100 lines; anything unreadable is an empty log.
export function readAnalysisLog(projectId: string): string[] {
  try {
    const parsed: unknown = JSON.parse(deviceStorage.get(logKey(projectId)) ?? "");
    if (!Array.isArray(parsed)) return [];
    return parsed.slice(-LOG_LIMIT).map((line) => (typeof line === "string" ? line : String(line)));
  } catch {
    return [];
  }
}

// Writes are coalesced per project: one pending write, the latest list wins.
const pendingWrites = new Map<string, string[]>();
let flushTimer: ReturnType<typeof setTimeout> | null = null;
export const LOG_WRITE_DELAY_MS = 50;

export function flushAnalysisLogs(): void {
  if (flushTimer) clearTimeout(flushTimer);
  flushTimer = null;
  for (const [projectId, lines] of pendingWrites) {
    try {
      deviceStorage.set(logKey(projectId), JSON.stringify(lines.slice(-LOG_LIMIT)));
    } catch (err) {
      console.warn("Failed to store the analysis log:", err);
    }
  }
  pendingWrites.clear();
}

export function writeAnalysisLog(projectId: string, lines: string[]): void {
  pendingWrites.set(projectId, lines);
  if (!flushTimer) flushTimer = setTimeout(flushAnalysisLogs, LOG_WRITE_DELAY_MS);
}

interface AnalysisLogState {
  projectId: string | null;
  lines: string[];
  // Loads the stored log of the project now shown (none: empty).
  show: (projectId: string | null) => void;
  // Keeps the last 100 lines held and adds the new one, so 101 can show
  // until the next load.
  append: (projectId: string, line: string) => void;
  clear: (projectId: string) => void;
}

export const useAnalysisLog = create<AnalysisLogState>()((set, get) => ({
  projectId: null,
  lines: [],
  show: (projectId) => set({ projectId, lines: projectId ? readAnalysisLog(projectId) : [] }),
  append: (projectId, line) => {
    if (get().projectId !== projectId) return;
    const lines = [...get().lines.slice(-LOG_LIMIT), line];
    set({ lines });
    writeAnalysisLog(projectId, lines);
  },
  clear: (projectId) => {
    if (get().projectId === projectId) set({ lines: [] });
    pendingWrites.delete(projectId);
    try {
      deviceStorage.set(logKey(projectId), "[]");
    } catch (err) {
      console.warn("Failed to store the analysis log:", err);
    }
  },
}));

export const STARTING = { step: "starting", progress: 0, total: 5, message: "Starting project analysis..." };
const NO_CLI = "Analysis failed. Make sure claude CLI is installed and logged in.";

// Projects whose analysis call has not ended: a cancel success that comes
// after the call's rejection must not clear the error it left.
const running = new Set<string>();

export interface StartOptions {
  // Opens the right panel when it is closed.
  openPanel?: boolean;
  // Reloads the panel's file list after the done event.
  reloadFiles?: (projectId: string) => void | Promise<void>;
}

export async function startAnalysis(project: Project, options: StartOptions = {}): Promise<void> {
  const id = project.id;
  useAnalysisLog.getState().clear(id);
  const store = useProjectStore.getState();
  store.updateProject(id, { status: "analyzing" });
  store.setAnalysisProgress(id, { ...STARTING });
  const layout = useLayoutStore.getState();
  layout.setRightTab("analysis");
  if (options.openPanel && !layout.rightPanelOpen) layout.setRightPanelOpen(true);
  running.add(id);
  try {
    await knowledgeCommands.analyzeProject(
      id,
      (progress) => useProjectStore.getState().setAnalysisProgress(id, progress),
      () => {
        const s = useProjectStore.getState();
        s.updateProject(id, { status: "ready" });
        s.clearAnalysisProgress(id);
        knowledgeCommands
          .listProjects()
          .then((projects) => useProjectStore.getState().setProjects(projects))
          .catch((err) => console.warn("Failed to reload projects:", err));
        if (options.reloadFiles && useProjectStore.getState().activeProjectId === id) void options.reloadFiles(id);
      },
    );
  } catch (err) {
    const s = useProjectStore.getState();
    s.updateProject(id, { status: "error" });
    s.setAnalysisProgress(id, { step: "error", progress: 0, total: 5, message: `Error: ${errorText(err) || NO_CLI}` });
  } finally {
    running.delete(id);
  }
}

export async function cancelAnalysis(projectId: string): Promise<void> {
  try {
    await knowledgeCommands.cancelAnalysis(projectId);
    if (!running.has(projectId)) return;
    const s = useProjectStore.getState();
    s.updateProject(projectId, { status: "ready" });
    s.clearAnalysisProgress(projectId);
  } catch (err) {
    console.warn("Failed to cancel analysis:", err);
  }
}
