// The already-shared question, and its host that the shell mounts in its
// overlay stack.
import { useEffect, useState } from "react";
import type { KnowledgeDuplicate } from "./types";
import { useLayoutStore } from "../shared/layoutStore";
import { Modal, ModalHeader } from "../shared/Modal";
import { answerDuplicateChoice, registerDuplicateOpener, type DuplicateAnswer } from "./duplicates";

interface Props {
  open: boolean;
  duplicates: KnowledgeDuplicate[];
  onChoice: (answer: DuplicateAnswer) => void;
}

export function AlreadySharedDialog({ open, duplicates, onChoice }: Props) {
  const narrow = useLayoutStore((s) => s.layoutMode === "narrow");
  if (!open || duplicates.length === 0) return null;
  const one = duplicates.length === 1;
  const title = one
    ? `You\u2019ve already shared \u201c${duplicates[0].sourceName}\u201d`
    : `${duplicates.length} of these files were already shared`;
  const cancel = (
    <button key="cancel" type="button" className="rounded-md px-3 py-1.5 text-sm hover:bg-secondary" onClick={() => onChoice("cancel")}>
      Cancel
    </button>
  );
  const keep = (
    <button key="keep" type="button" className="rounded-md border border-border px-3 py-1.5 text-sm hover:bg-secondary" onClick={() => onChoice("keepBoth")}>
      Keep both
    </button>
  );
  const replace = (
    <button key="replace" type="button" className="rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground" onClick={() => onChoice("replace")}>
      Replace existing
    </button>
  );
  return (
    <Modal testId="already-shared-dialog" label={title} onClose={() => onChoice("cancel")} className="max-w-md">
      <ModalHeader title={title} onClose={() => onChoice("cancel")} />
      <p className="mt-2 text-sm text-muted-foreground">Keep both copies, or replace the older one with this upload.</p>
      {!one && (
        <ul className="mt-3 max-h-48 overflow-y-auto rounded-md border border-border p-2 text-sm" data-testid="already-shared-list">
          {duplicates.map((d) => (
            <li key={d.sourcePath} className="truncate py-0.5">
              {d.sourceName}
              {d.existingNames.length > 0 ? ` \u2192 ${d.existingNames[0]}` : ""}
            </li>
          ))}
        </ul>
      )}
      <div className={`mt-4 flex gap-2 ${narrow ? "flex-col" : "justify-end"}`}>
        {narrow ? [replace, keep, cancel] : [cancel, keep, replace]}
      </div>
    </Modal>
  );
}

// Registers the page's opener while mounted and shows the pending question.
export function AlreadySharedHost() {
  const [duplicates, setDuplicates] = useState<KnowledgeDuplicate[]>([]);
  useEffect(() => registerDuplicateOpener(setDuplicates), []);
  return <AlreadySharedDialog open={duplicates.length > 0} duplicates={duplicates} onChoice={answerDuplicateChoice} />;
}
