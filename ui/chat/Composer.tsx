// The chat's text box: sends typed prompts and collects local files and
// folders (picked, dropped or pasted as images) for the knowledge feed.
import { useLayoutEffect, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { Send } from "lucide-react";
import { AttachButtons, DropOverlay, PathChips, RefusedFiles } from "./ComposerParts";
import { useComposerFiles } from "./useComposerFiles";

export interface ComposerProps {
  onSend: (text: string) => void;
  onFeedFiles?: (paths: string[], note?: string) => void;
  allowImages?: boolean;
  disabled?: boolean;
  placeholder: string;
}

const MAX_HEIGHT = 200;

export function Composer({ onSend, onFeedFiles, allowImages = false, disabled = false, placeholder }: ComposerProps) {
  const [text, setText] = useState("");
  const box = useRef<HTMLTextAreaElement>(null);
  const feeding = !!onFeedFiles;
  const files = useComposerFiles({ feeding, allowImages, disabled });
  const { paths, setPaths, dragging, refused, setRefused } = files;
  useAutoHeight(box, text);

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

  return (
    <div
      data-testid="composer"
      data-dragging={dragging}
      className={`relative rounded-xl border bg-card/70 p-2 ${
        dragging ? "border-primary ring-2 ring-primary/40" : "border-border"
      } ${disabled ? "cursor-not-allowed opacity-60" : "focus-within:ring-2 focus-within:ring-primary/40"}`}
    >
      {dragging && <DropOverlay allowImages={allowImages} />}
      {paths.length > 0 && <PathChips paths={paths} onRemove={(path) => setPaths((current) => current.filter((p) => p !== path))} />}
      {feeding && refused.length > 0 && <RefusedFiles refused={refused} onDismiss={() => setRefused([])} />}
      <div className="flex items-end gap-1.5">
        {feeding && (
          <AttachButtons
            allowImages={allowImages}
            disabled={disabled}
            onAttachFiles={() => void files.attachFiles()}
            onAttachFolder={() => void files.attachFolder()}
          />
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
          onPaste={files.onPaste}
          className="min-h-[1.5rem] flex-1 resize-none bg-transparent px-1 py-1 text-sm leading-6 outline-none placeholder:text-muted-foreground disabled:cursor-not-allowed"
          style={{ maxHeight: MAX_HEIGHT }}
        />
        <SendButton feedLabel={paths.length > 0} canSubmit={canSubmit} onSubmit={submit} />
      </div>
    </div>
  );
}

// The box grows with its content up to the limit, then scrolls.
function useAutoHeight(box: RefObject<HTMLTextAreaElement | null>, text: string): void {
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    const height = Math.min(el.scrollHeight, MAX_HEIGHT);
    el.style.height = `${height}px`;
    el.style.overflowY = el.scrollHeight > MAX_HEIGHT ? "auto" : "hidden";
  }, [text]);
}

function SendButton({ feedLabel, canSubmit, onSubmit }: { feedLabel: boolean; canSubmit: boolean; onSubmit: () => void }) {
  const label = feedLabel ? "Feed into knowledge" : "Send message";
  return (
    <button
      type="button"
      data-testid="composer-send"
      title={label}
      aria-label={label}
      disabled={!canSubmit}
      onClick={onSubmit}
      className={`rounded-lg p-1.5 ${
        canSubmit ? "bg-primary text-primary-foreground hover:opacity-90" : "bg-secondary text-muted-foreground"
      } disabled:cursor-not-allowed`}
    >
      <Send size={16} />
    </button>
  );
}
