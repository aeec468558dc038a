// The page-wide duplicate question: one opener (registered by the dialog's
// host) and at most one waiting answer.
import type { KnowledgeDuplicate } from "./types";

export type DuplicateChoice = "keepBoth" | "replace";
export type DuplicateAnswer = DuplicateChoice | "cancel";
export type DuplicateOpener = (duplicates: KnowledgeDuplicate[]) => void;

let opener: DuplicateOpener | null = null;
let pending: ((choice: DuplicateChoice | null) => void) | null = null;

// Asks about the given duplicates: "keepBoth" at once when there are none or
// nothing can show the question, null when the user cancels.
export function askDuplicateChoice(duplicates: KnowledgeDuplicate[]): Promise<DuplicateChoice | null> {
  if (duplicates.length === 0 || !opener) return Promise.resolve("keepBoth");
  if (pending) {
    // No caller asks twice at once; answering "cancel" keeps the second
    // caller from waiting forever.
    console.warn("Duplicate question already open:", duplicates.map((d) => d.sourceName));
    return Promise.resolve(null);
  }
  const show = opener;
  return new Promise((resolve) => {
    pending = resolve;
    show(duplicates);
  });
}

export function answerDuplicateChoice(answer: DuplicateAnswer): void {
  const resolve = pending;
  pending = null;
  opener?.([]);
  resolve?.(answer === "cancel" ? null : answer);
}

// Registers the opener; the returned function removes it unless another
// opener replaced it meanwhile.
export function registerDuplicateOpener(open: DuplicateOpener): () => void {
  opener = open;
  return () => {
    if (opener === open) opener = null;
  };
}
