// The pieces of the composer around its text box: the drop overlay, the
// collected paths, the refused files and the attach buttons.
import { FileText, Folder, Paperclip, X } from "lucide-react";
import { RefusalList, type Refusal } from "../knowledge";

export function pathLabel(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] || path;
}

export function DropOverlay({ allowImages }: { allowImages: boolean }) {
  return (
    <div
      data-testid="composer-drop-overlay"
      className="pointer-events-none absolute inset-0 z-10 flex items-center justify-center rounded-xl bg-primary/10 text-sm font-medium text-primary"
    >
      {`Drop markdown, PDF${allowImages ? ", photos" : ""}, or folders to feed knowledge`}
    </div>
  );
}

export function PathChips({ paths, onRemove }: { paths: string[]; onRemove: (path: string) => void }) {
  return (
    <div className="mb-2 flex flex-wrap gap-1.5" data-testid="composer-paths">
      {paths.map((path) => (
        <span
          key={path}
          data-testid="path-chip"
          title={path}
          className="inline-flex max-w-[16rem] items-center gap-1 rounded-full bg-secondary px-2 py-0.5 text-xs"
        >
          <FileText size={12} className="shrink-0" />
          <span className="truncate">{pathLabel(path)}</span>
          <button
            type="button"
            title="Remove"
            aria-label="Remove"
            onClick={() => onRemove(path)}
            className="rounded-full p-0.5 hover:bg-background/50"
          >
            <X size={11} />
          </button>
        </span>
      ))}
    </div>
  );
}

export function RefusedFiles({ refused, onDismiss }: { refused: Refusal[]; onDismiss: () => void }) {
  return (
    <div className="mb-2 flex items-start gap-1">
      <div className="flex-1">
        <RefusalList refused={refused} testId="composer-refused" />
      </div>
      <button type="button" title="Dismiss" aria-label="Dismiss" onClick={onDismiss} className="rounded-full p-0.5 hover:bg-secondary">
        <X size={11} />
      </button>
    </div>
  );
}

interface AttachButtonsProps {
  allowImages: boolean;
  disabled: boolean;
  onAttachFiles: () => void;
  onAttachFolder: () => void;
}

export function AttachButtons({ allowImages, disabled, onAttachFiles, onAttachFolder }: AttachButtonsProps) {
  return (
    <>
      <button
        type="button"
        title={allowImages ? "Attach markdown / PDF / photos (or paste a screenshot)" : "Attach markdown / PDF"}
        aria-label="Attach files"
        disabled={disabled}
        onClick={onAttachFiles}
        className="rounded-md p-1.5 text-muted-foreground hover:bg-secondary hover:text-foreground disabled:cursor-not-allowed disabled:opacity-50"
      >
        <Paperclip size={16} />
      </button>
      <button
        type="button"
        title="Attach folder"
        aria-label="Attach folder"
        disabled={disabled}
        onClick={onAttachFolder}
        className="rounded-md p-1.5 text-muted-foreground hover:bg-secondary hover:text-foreground disabled:cursor-not-allowed disabled:opacity-50"
      >
        <Folder size={16} />
      </button>
    </>
  );
}
