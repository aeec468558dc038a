// The chat's text box: sends typed prompts and collects local files and
// folders (picked, dropped or pasted as images) for the knowledge feed.
import { useEffect, useLayoutEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { FileText, Folder, Paperclip, Send, X } from "lucide-react";
import { dropTargetAt, onDrag } from "../api/shell";
import { shellInfo } from "../api/shellInfo";
import { chooseFiles, fileBytes, uploadEach, knowledgeCommands, RefusalList, type Chosen, type Refusal } from "../knowledge";

export interface ComposerProps {
  onSend: (text: string) => void;
  onFeedFiles?: (paths: string[], note?: string) => void;
  allowImages?: boolean;
  disabled?: boolean;
  placeholder: string;
}

const MAX_HEIGHT = 200;
const KNOWLEDGE_EXTENSIONS = ["md", "markdown", "pdf"];
const IMAGE_EXTENSIONS = ["jpg", "jpeg", "png", "webp", "gif"];
const NAMED_IMAGE = /\.(png|jpe?g|webp|gif)$/i;

// The extension a pasted image is stored under.
export function imageExtension(type: string): string {
  if (type === "image/jpeg") return "jpg";
  if (type === "image/webp") return "webp";
  if (type === "image/gif") return "gif";
  return "png";
}

// The item's own name when it names an image file, else a generic one.
export function pastedImageName(name: string | undefined, type: string): string {
  return name && NAMED_IMAGE.test(name) ? name : `screenshot-paste.${imageExtension(type)}`;
}

export function pathLabel(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] || path;
}

// Stores every pasted image as a temporary upload; one failure rejects the
// whole paste, so nothing of it is collected.
async function uploadAll(files: Array<{ file: Blob; name: string }>): Promise<string[]> {
  return Promise.all(
    files.map(async ({ file, name }) => knowledgeCommands.saveTempUpload(await fileBytes(file), name)),
  );
}

export function Composer({ onSend, onFeedFiles, allowImages = false, disabled = false, placeholder }: ComposerProps) {
  const [text, setText] = useState("");
  const [paths, setPaths] = useState<string[]>([]);
  const [dragging, setDragging] = useState(false);
  // The files of the latest pick or drop that were refused, with reasons.
  const [refused, setRefused] = useState<Refusal[]>([]);
  const box = useRef<HTMLTextAreaElement>(null);
  const feeding = !!onFeedFiles;

  const addPaths = (added: string[]) =>
    setPaths((current) => {
      const next = current.slice();
      for (const p of added) if (p && !next.includes(p)) next.push(p);
      return next.length === current.length ? current : next;
    });
  const take = (chosen: Chosen) => {
    setRefused(chosen.refused);
    addPaths(chosen.paths);
  };

  // The box grows with its content up to the limit, then scrolls.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    const height = Math.min(el.scrollHeight, MAX_HEIGHT);
    el.style.height = `${height}px`;
    el.style.overflowY = el.scrollHeight > MAX_HEIGHT ? "auto" : "hidden";
  }, [text]);

  // The window's drag events carry absolute paths; they are taken even while
  // the composer is disabled.
  useEffect(() => {
    if (!feeding) return;
    const stop = onDrag((event) => {
      // Over another drop target (the journal's) the drop is that target's.
      const elsewhere = dropTargetAt(event.position) !== null;
      if ((event.kind === "enter" || event.kind === "over") && !elsewhere) setDragging(true);
      else setDragging(false);
      if (event.kind === "drop" && !elsewhere && event.paths.length > 0) addPaths(event.paths);
    });
    return () => {
      stop();
      setDragging(false);
    };
  }, [feeding]);

  // A plain browser tab gets no paths from the shell, only the page's own
  // drop with File objects: those are uploaded like pasted images.
  useEffect(() => {
    if (!feeding || shellInfo.nativeWindows) return;
    const hasFiles = (e: DragEvent) => !!e.dataTransfer && Array.from(e.dataTransfer.types).includes("Files");
    const over = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      setDragging(true);
    };
    const leave = (e: DragEvent) => {
      if (e.relatedTarget === null) setDragging(false);
    };
    const drop = (e: DragEvent) => {
      if (!hasFiles(e) || e.defaultPrevented) return;
      e.preventDefault();
      setDragging(false);
      const files = Array.from(e.dataTransfer?.files ?? []).map((file) => ({ file, name: file.name || "upload" }));
      if (files.length === 0) return;
      // Each dropped file on its own: a refused one is named, the rest come in.
      uploadEach(files).then(take, (err) => console.error("Drop upload failed:", err));
    };
    window.addEventListener("dragenter", over);
    window.addEventListener("dragover", over);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragenter", over);
      window.removeEventListener("dragover", over);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
    };
  }, [feeding]);

  const trimmed = text.trim();
  const canFeed = feeding && paths.length > 0;
  const canSubmit = !disabled && (canFeed || trimmed !== "");

  const submit = () => {
    if (disabled) return;
    if (canFeed) {
      onFeedFiles!(paths, trimmed === "" ? undefined : trimmed);
      setPaths([]);
      setRefused([]);
      setText("");
    } else if (trimmed !== "") {
      onSend(trimmed);
      setText("");
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      submit();
    }
  };

  const attachFiles = async () => {
    try {
      const chosen = await chooseFiles({
        multiple: true,
        directory: false,
        filters: [
          allowImages
            ? { name: "Knowledge files & photos", extensions: [...KNOWLEDGE_EXTENSIONS, ...IMAGE_EXTENSIONS] }
            : { name: "Knowledge files", extensions: KNOWLEDGE_EXTENSIONS },
        ],
      });
      if (chosen.paths.length > 0 || chosen.refused.length > 0) take(chosen);
    } catch (err) {
      console.error("Attach failed:", err);
    }
  };

  const attachFolder = async () => {
    try {
      const chosen = await chooseFiles({ multiple: false, directory: true });
      if (chosen.paths.length > 0 || chosen.refused.length > 0) take(chosen);
    } catch (err) {
      console.error("Folder attach failed:", err);
    }
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    if (!allowImages || !feeding || disabled) return;
    const items = Array.from(event.clipboardData?.items ?? []).filter((item) => item.type.startsWith("image/"));
    if (items.length === 0) return;
    event.preventDefault();
    const files: Array<{ file: Blob; name: string }> = [];
    for (const item of items) {
      const file = item.getAsFile();
      if (file) files.push({ file, name: pastedImageName(file.name, item.type) });
    }
    if (files.length === 0) return;
    uploadAll(files).then(addPaths, (err) => console.error("Paste image failed:", err));
  };

  return (
    <div
      data-testid="composer"
      data-dragging={dragging}
      className={`relative rounded-xl border bg-card/70 p-2 ${
        dragging ? "border-primary ring-2 ring-primary/40" : "border-border"
      } ${disabled ? "cursor-not-allowed opacity-60" : "focus-within:ring-2 focus-within:ring-primary/40"}`}
    >
      {dragging && (
        <div
          data-testid="composer-drop-overlay"
          className="pointer-events-none absolute inset-0 z-10 flex items-center justify-center rounded-xl bg-primary/10 text-sm font-medium text-primary"
        >
          {`Drop markdown, PDF${allowImages ? ", photos" : ""}, or folders to feed knowledge`}
        </div>
      )}
      {paths.length > 0 && (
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
                onClick={() => setPaths((current) => current.filter((p) => p !== path))}
                className="rounded-full p-0.5 hover:bg-background/50"
              >
                <X size={11} />
              </button>
            </span>
          ))}
        </div>
      )}
      {feeding && refused.length > 0 && (
        <div className="mb-2 flex items-start gap-1">
          <div className="flex-1">
            <RefusalList refused={refused} testId="composer-refused" />
          </div>
          <button type="button" title="Dismiss" aria-label="Dismiss" onClick={() => setRefused([])} className="rounded-full p-0.5 hover:bg-secondary">
            <X size={11} />
          </button>
        </div>
      )}
      <div className="flex items-end gap-1.5">
        {feeding && (
          <>
            <button
              type="button"
              title={allowImages ? "Attach markdown / PDF / photos (or paste a screenshot)" : "Attach markdown / PDF"}
              aria-label="Attach files"
              disabled={disabled}
              onClick={() => void attachFiles()}
              className="rounded-md p-1.5 text-muted-foreground hover:bg-secondary hover:text-foreground disabled:cursor-not-allowed disabled:opacity-50"
            >
              <Paperclip size={16} />
            </button>
            <button
              type="button"
              title="Attach folder"
              aria-label="Attach folder"
              disabled={disabled}
              onClick={() => void attachFolder()}
              className="rounded-md p-1.5 text-muted-foreground hover:bg-secondary hover:text-foreground disabled:cursor-not-allowed disabled:opacity-50"
            >
              <Folder size={16} />
            </button>
          </>
        )}
        <textarea
          ref={box}
          rows={1}
          value={text}
          placeholder={placeholder}
          disabled={disabled}
          data-testid="composer-input"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          className="min-h-[1.5rem] flex-1 resize-none bg-transparent px-1 py-1 text-sm leading-6 outline-none placeholder:text-muted-foreground disabled:cursor-not-allowed"
          style={{ maxHeight: MAX_HEIGHT }}
        />
        <button
          type="button"
          data-testid="composer-send"
          title={paths.length > 0 ? "Feed into knowledge" : "Send message"}
          aria-label={paths.length > 0 ? "Feed into knowledge" : "Send message"}
          disabled={!canSubmit}
          onClick={submit}
          className={`rounded-lg p-1.5 ${
            canSubmit ? "bg-primary text-primary-foreground hover:opacity-90" : "bg-secondary text-muted-foreground"
          } disabled:cursor-not-allowed`}
        >
          <Send size={16} />
        </button>
      </div>
    </div>
  );
}
