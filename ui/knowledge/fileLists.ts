// A project's file list comes to the knowledge panel from several places at
// once: the load on a project change, a `feed-done` reload, and imports whose
// result is the project's whole list. They can finish in any order, and a
// list read while an import was still writing holds only part of it.
import type { KnowledgeFile } from "./types";

// Orders the lists of one panel: a list is shown only when no list begun
// after it has been shown. A finished import's result begins when it arrives,
// so a load still in flight from before can no longer replace it.
export class ListOrder {
  private begun = 0;
  private shown = 0;

  begin(): number {
    this.begun += 1;
    return this.begun;
  }

  accept(ticket: number): boolean {
    if (ticket < this.shown) return false;
    this.shown = ticket;
    return true;
  }
}

type Listener = (projectId: string, files: KnowledgeFile[]) => void;
const listeners = new Set<Listener>();

// Hands an import's result (the project's whole list) to the panels showing
// that project; used by imports started outside the panel.
export function announceFileList(projectId: string, files: KnowledgeFile[]): void {
  for (const listener of [...listeners]) listener(projectId, files);
}

export function onFileList(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
