// The memory tab's file list of the active project, kept fresh by every run
// that writes to it, and what the panel hands its tabs.
import { useCallback, useEffect, useRef, useState } from "react";
import type { KnowledgeFile } from "./types";
import type { Project } from "../shared/types";
import { useEvent } from "../api/useEvent";
import { knowledgeCommands } from "./commands";
import { ListOrder, onFileList } from "./fileLists";
import { IMPORT_DONE_EVENT, type ImportDone } from "./importFlow";
import { useProjectStore } from "../shared/projectStore";

export interface PanelFiles {
  files: KnowledgeFile[];
  // Replaces the list when the project is still the active one.
  replaceFiles: (projectId: string, files: KnowledgeFile[]) => void;
  reload: (projectId: string) => Promise<void>;
}

export function usePanelFiles(activeProjectId: string | null, onProjectChange: () => void): PanelFiles {
  const [files, setFiles] = useState<KnowledgeFile[]>([]);
  const [order] = useState(() => new ListOrder());
  const show = useCallback(
    (projectId: string, next: KnowledgeFile[], ticket: number) => {
      if (useProjectStore.getState().activeProjectId === projectId && order.accept(ticket)) setFiles(next);
    },
    [order],
  );
  // A list already read (an import's result) is the newest one there is.
  const replaceFiles = useCallback((projectId: string, next: KnowledgeFile[]) => show(projectId, next, order.begin()), [show, order]);
  const reload = useCallback(
    async (projectId: string) => {
      const ticket = order.begin();
      try {
        show(projectId, await knowledgeCommands.listKnowledgeFiles(projectId), ticket);
      } catch (err) {
        console.warn("Failed to load knowledge files:", err);
      }
    },
    [show, order],
  );
  useEffect(() => onFileList(replaceFiles), [replaceFiles]);
  const changed = useRef(onProjectChange);
  changed.current = onProjectChange;

  useEffect(() => {
    if (!activeProjectId) {
      order.accept(order.begin());
      setFiles([]);
      return;
    }
    changed.current();
    void reload(activeProjectId);
  }, [activeProjectId, reload, order]);

  // A feed reloads the project active when it ends, and so does an analysis
  // of the active project, whichever view started it, so the list holds
  // every document the run wrote.
  const reloadActive = () => {
    const current = useProjectStore.getState().activeProjectId;
    if (current) void reload(current);
  };
  useEvent(activeProjectId ? "feed-done" : null, reloadActive);
  useEvent(activeProjectId ? `analysis-done-${activeProjectId}` : null, reloadActive);
  // So does any import of the active project, whichever view started it.
  useEvent(activeProjectId ? IMPORT_DONE_EVENT : null, (payload) => {
    const current = useProjectStore.getState().activeProjectId;
    if (current && (payload as ImportDone | null)?.projectId === current) void reload(current);
  });

  return { files, replaceFiles, reload };
}

export interface TabContext {
  project: Project | null;
  panelFiles: PanelFiles;
  // Opens a file in the memory tab.
  openFile: (file: KnowledgeFile) => void;
  showMemory: () => void;
}
