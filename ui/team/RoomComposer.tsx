// A team chat room's composer: the pending files, the text, attaching and
// sending.
import { useEffect, useRef } from "react";
import { Paperclip, Send, X } from "lucide-react";
import type { Room } from "./collab";
import { addPending, formatBytes } from "./teamDisplay";
import { useTeamChat, useTeamChatStoreApi } from "./teamChatStore";

const FILE_ACCEPT = ".pdf,.md,.markdown,.txt,.doc,.docx,.xls,.xlsx,.csv,.png,.jpg,.jpeg,.webp,.gif";

function PendingFiles() {
  const pending = useTeamChat((s) => s.pending);
  const { setPending } = useTeamChatStoreApi().getState();
  if (pending.length === 0) return null;
  return (
    <div className="flex flex-wrap gap-1" data-testid="pending-files">
      {pending.map((f) => (
        <span key={`${f.name}:${f.size}`} data-testid="pending-file" className="inline-flex items-center gap-1 rounded-full border border-border px-2 py-0.5 text-[11px]">
          {f.name} · {formatBytes(f.size)}
          <button type="button" title="Remove" aria-label="Remove" onClick={() => setPending((list) => list.filter((p) => p !== f))}>
            <X size={11} />
          </button>
        </span>
      ))}
    </div>
  );
}

function AttachButton() {
  const { setPending } = useTeamChatStoreApi().getState();
  const fileInput = useRef<HTMLInputElement>(null);
  return (
    <>
      <input
        ref={fileInput}
        type="file"
        multiple
        accept={FILE_ACCEPT}
        hidden
        data-testid="team-file-input"
        onChange={(e) => {
          const chosen = Array.from(e.target.files ?? []);
          setPending((list) => addPending(list, chosen));
          e.target.value = "";
        }}
      />
      <button type="button" title="Attach a document" onClick={() => fileInput.current?.click()} className="inline-flex items-center gap-1 rounded-md border border-border px-2 py-1 text-xs hover:bg-secondary">
        <Paperclip size={12} /> Attach
      </button>
    </>
  );
}

export function RoomComposer({ room, placeholder }: { room: Room; placeholder: string }) {
  const text = useTeamChat((s) => s.text);
  const pending = useTeamChat((s) => s.pending);
  const busy = useTeamChat((s) => s.busy);
  const sending = useTeamChat((s) => s.sending);
  const { setText, send } = useTeamChatStoreApi().getState();
  const textArea = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    const timer = setTimeout(() => textArea.current?.focus(), 120);
    return () => clearTimeout(timer);
  }, [room.id]);

  return (
    <div className="space-y-1.5">
      <PendingFiles />
      <textarea
        ref={textArea}
        rows={2}
        data-testid="team-composer"
        disabled={busy}
        placeholder={placeholder}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            void send();
          }
        }}
        className="w-full resize-none rounded-md border border-border bg-background px-2 py-1.5 text-sm"
      />
      <div className="flex items-center gap-2">
        <AttachButton />
        <span className="flex-1 text-[11px] text-muted-foreground">
          {room.confidential ? "Files stay with you two" : "PDF · Word · Excel · photos — learned for the company"}
        </span>
        <button
          type="button"
          data-testid="team-send"
          disabled={busy || (text.trim() === "" && pending.length === 0)}
          onClick={() => void send()}
          className="inline-flex items-center gap-1 rounded-md bg-primary px-3 py-1 text-xs font-medium text-primary-foreground disabled:opacity-50"
        >
          <Send size={12} /> {sending ? "Sending…" : "Send"}
        </button>
      </div>
    </div>
  );
}
