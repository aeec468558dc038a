// One room of the team chat: its header with the "just us" switch, the
// banner, the duplicate notice, the messages with their attachments and the
// composer with its pending files.
import { useEffect, useRef } from "react";
import { ArrowLeft, Hash, Paperclip, RefreshCw, Send, X } from "lucide-react";
import { AttachmentTile } from "./AttachmentTile";
import type { Room } from "./collab";
import { addPending, avatarTone, formatBytes, peerOfRoom, presenceText, roomLabel, teammateName } from "./teamDisplay";
import { Avatar, ErrorLine, timeOf } from "./teamChatParts";
import { useTeamChat, useTeamChatStoreApi } from "./teamChatStore";

const FILE_ACCEPT = ".pdf,.md,.markdown,.txt,.doc,.docx,.xls,.xlsx,.csv,.png,.jpg,.jpeg,.webp,.gif";

export function TeamRoom({ room, userId }: { room: Room; userId: string | undefined }) {
  const peers = useTeamChat((s) => s.peers);
  const messages = useTeamChat((s) => s.messages);
  const text = useTeamChat((s) => s.text);
  const pending = useTeamChat((s) => s.pending);
  const busy = useTeamChat((s) => s.busy);
  const sending = useTeamChat((s) => s.sending);
  const duplicates = useTeamChat((s) => s.duplicates);
  const learned = useTeamChat((s) => s.learned);
  const { setScreen, setText, setPending, setError, loadMessages, runImport, send, toggleConfidential } = useTeamChatStoreApi().getState();
  const fileInput = useRef<HTMLInputElement>(null);
  const textArea = useRef<HTMLTextAreaElement>(null);
  const listEnd = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const timer = setTimeout(() => textArea.current?.focus(), 120);
    return () => clearTimeout(timer);
  }, [room.id]);

  useEffect(() => {
    listEnd.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [messages.length]);

  const direct = room.kind === "dm";
  const roomPeer = direct ? peerOfRoom(room, peers, userId) : null;
  const title = direct ? (roomPeer ? teammateName(roomPeer) : roomLabel(room)) : room.name || "Chat";
  const subtitle = room.confidential
    ? "Just between you two"
    : direct && roomPeer
      ? presenceText(roomPeer.online, roomPeer.lastSeenAt)
      : direct
        ? "Private · builds company knowledge"
        : "Channel · builds company knowledge";
  const banner = room.confidential
    ? ["Just between you two", "This stays with you. It won’t appear for admins, and it won’t teach company memory."]
    : direct
      ? ["Private conversation", "Only you two see this chat — useful decisions still become company knowledge."]
      : ["Team channel", "Everyone here can see this. Insights become lasting knowledge."];
  const placeholder = direct
    ? room.confidential
      ? `Message ${title}… just between you two`
      : `Message ${title}… or share a file/photo to teach the company`
    : `Message #${room.name}… or share a file/photo to teach the company`;
  return (
    <div className="flex h-full flex-col gap-2 p-3" data-testid="team-room" data-room-id={room.id}>
      <div className="flex items-center gap-2">
        <button type="button" title="Back" aria-label="Back" onClick={() => setScreen("home")} className="rounded p-1 hover:bg-secondary">
          <ArrowLeft size={16} />
        </button>
        {direct ? (
          <Avatar name={title} tone={avatarTone(title)} online={roomPeer ? roomPeer.online : undefined} />
        ) : (
          <Avatar name={title} tone="stone">
            <Hash size={14} />
          </Avatar>
        )}
        <div className="min-w-0 flex-1 leading-tight">
          <div className="truncate text-sm font-semibold" data-testid="room-title">{title}</div>
          <div className="truncate text-xs text-muted-foreground" data-testid="room-subtitle">{subtitle}</div>
        </div>
        {direct && (
          <label
            className="flex items-center gap-1 text-xs"
            title={room.confidential ? "Just between you two — tap to let new messages teach the company again" : "Keep this chat just between you two"}
          >
            <input type="checkbox" data-testid="just-us" checked={room.confidential} disabled={busy} onChange={() => void toggleConfidential()} />
            Just us
          </label>
        )}
        <button
          type="button"
          title="Refresh"
          aria-label="Refresh"
          onClick={() => {
            void loadMessages();
            if (!room.confidential) void runImport();
          }}
          className="rounded p-1 hover:bg-secondary"
        >
          <RefreshCw size={14} />
        </button>
      </div>
      <div data-testid="room-banner" className="rounded-md border border-border bg-secondary/40 px-2 py-1.5 text-xs">
        <div className="font-semibold">{banner[0]}</div>
        <div className="text-muted-foreground">{banner[1]}</div>
      </div>
      <ErrorLine />
      {!room.confidential && duplicates.length > 0 && (
        <div data-testid="duplicates" className="rounded-md border border-amber-500/40 bg-amber-500/10 px-2 py-1.5 text-xs">
          <div className="font-semibold"> Similar knowledge already exists</div>
          {duplicates.slice(0, 2).map((d, i) => (
            <div key={d.extractId ?? i}>{d.message}</div>
          ))}
        </div>
      )}
      <div className="min-h-0 flex-1 space-y-2 overflow-y-auto" data-testid="team-messages">
        {messages.length === 0 ? (
          <div className="py-6 text-center text-xs text-muted-foreground">
            <div className="font-semibold text-foreground">Say hello</div>
            Start the conversation — decisions and follow-ups are captured for the company automatically.
          </div>
        ) : (
          messages.map((m, i) => {
            const mine = !!userId && m.authorUserId === userId;
            return (
              <div key={m.id || m.clientId || i} data-testid="team-message" className={`flex flex-col ${mine ? "items-end" : "items-start"}`}>
                {!mine && <span className="text-[11px] text-muted-foreground">{m.authorName || m.authorEmail || "Teammate"}</span>}
                {m.body && (
                  <div className={`max-w-[85%] whitespace-pre-wrap rounded-lg px-2.5 py-1.5 text-sm ${mine ? "bg-primary/20" : "bg-secondary"}`}>{m.body}</div>
                )}
                {(m.attachments ?? []).map((a) => (
                  <AttachmentTile key={a.id} attachment={a} mine={mine} hideLearned={room.confidential} onError={setError} />
                ))}
                <span className="text-[10px] text-muted-foreground">{timeOf(m.createdAt)}</span>
              </div>
            );
          })
        )}
        <div ref={listEnd} />
      </div>
      {learned && <p data-testid="learned-line" className="text-xs text-emerald-500">{learned}</p>}
      <div className="space-y-1.5">
        {pending.length > 0 && (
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
        )}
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
    </div>
  );
}
