// What the details and analysis tabs keep while the panel is mounted: the
// live analysis log of the active project and its index, cache and reuse
// status, refreshed in idle time.
import { useCallback, useEffect, useState } from "react";
import type { KbReuseStatus } from "./types";
import type { Project } from "../shared/types";
import { useEvent } from "../api/useEvent";
import { useAnalysisLog } from "./analysis";
import { knowledgeCommands } from "./commands";

export const IDLE_TIMEOUT_MS = 1200;
export const IDLE_FALLBACK_MS = 200;

type IdleWindow = Window & {
  requestIdleCallback?: (cb: () => void, options?: { timeout: number }) => number;
  cancelIdleCallback?: (id: number) => void;
};

// Runs `job` in idle time (at most 1.2 s late), or after 200 ms where the
// web view has no idle callback; the result cancels it.
export function scheduleIdle(job: () => void): () => void {
  const w = window as IdleWindow;
  if (typeof w.requestIdleCallback === "function") {
    const id = w.requestIdleCallback(job, { timeout: IDLE_TIMEOUT_MS });
    return () => w.cancelIdleCallback?.(id);
  }
  const timer = setTimeout(job, IDLE_FALLBACK_MS);
  return () => clearTimeout(timer);
}

// Shows the active project's stored log and appends its live lines.
export function useAnalysisLogLines(projectId: string | null): string[] {
  const lines = useAnalysisLog((s) => s.lines);
  useEffect(() => useAnalysisLog.getState().show(projectId), [projectId]);
  useEvent(projectId ? `analysis-log-${projectId}` : null, (payload) => {
    if (projectId) useAnalysisLog.getState().append(projectId, typeof payload === "string" ? payload : JSON.stringify(payload));
  });
  return lines;
}

export interface KnowledgeStatus {
  reuse: KbReuseStatus | null;
  indexText: string;
  cacheText: string;
  setIndexText: (text: string) => void;
  setCacheText: (text: string) => void;
  refreshReuse: (projectId: string) => Promise<void>;
}

export function useKnowledgeStatus(project: Project | null, fileCount: number): KnowledgeStatus {
  const [reuse, setReuse] = useState<KbReuseStatus | null>(null);
  const [indexText, setIndexText] = useState("");
  const [cacheText, setCacheText] = useState("");
  const projectId = project?.id ?? null;
  const lastAnalyzedAt = project?.lastAnalyzedAt ?? null;

  useEffect(() => {
    if (!projectId) {
      setReuse(null);
      setIndexText("");
      setCacheText("");
      return;
    }
    let live = true;
    const keep =
      <T,>(apply: (value: T) => void) =>
      (value: T) => {
        if (live) apply(value);
      };
    const warn = (what: string) => (err: unknown) => console.warn(what, err);
    const cancel = scheduleIdle(() => {
      knowledgeCommands.getKbReuseStatus(projectId).then(keep(setReuse)).catch(warn("Failed to load KB reuse status:"));
      knowledgeCommands.getRagStatus(projectId).then(keep((s) => setIndexText(s.message))).catch(warn("Failed to load RAG status:"));
      knowledgeCommands.getQaCacheStats(projectId).then(keep((s) => setCacheText(s.message))).catch(warn("Failed to load Q&A cache stats:"));
    });
    return () => {
      live = false;
      cancel();
    };
  }, [projectId, fileCount, lastAnalyzedAt]);

  const refreshReuse = useCallback(async (id: string) => {
    try {
      setReuse(await knowledgeCommands.getKbReuseStatus(id));
    } catch (err) {
      console.warn("Failed to load KB reuse status:", err);
    }
  }, []);

  return { reuse, indexText, cacheText, setIndexText, setCacheText, refreshReuse };
}
