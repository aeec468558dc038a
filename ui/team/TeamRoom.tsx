// One room of the team chat: its header with the "just us" switch, the
// banner, the duplicate notice, the messages with their attachments and the
// composer with its pending files.
import { ArrowLeft, Hash, RefreshCw } from "lucide-react";
import type { Room } from "./collab";
import { avatarTone, roomTexts, type RoomTexts } from "./teamDisplay";
import { Avatar, ErrorLine } from "./teamChatParts";
import { useTeamChat, useTeamChatStoreApi } from "./teamChatStore";
import { RoomComposer } from "./RoomComposer";
import { RoomMessages } from "./RoomMessages";

export function TeamRoom({ room, userId }: { room: Room; userId: string | undefined }) {
  const peers = useTeamChat((s) => s.peers);
  const texts = roomTexts(room, peers, userId);
  return (
    <div className="flex h-full flex-col gap-2 p-3" data-testid="team-room" data-room-id={room.id}>
      <RoomHeader room={room} texts={texts} />
      <div data-testid="room-banner" className="rounded-md border border-border bg-secondary/40 px-2 py-1.5 text-xs">
        <div className="font-semibold">{texts.banner[0]}</div>
        <div className="text-muted-foreground">{texts.banner[1]}</div>
      </div>
      <ErrorLine />
      {!room.confidential && <Duplicates />}
      <RoomMessages room={room} userId={userId} />
      <RoomComposer room={room} placeholder={texts.placeholder} />
    </div>
  );
}

function RoomHeader({ room, texts }: { room: Room; texts: RoomTexts }) {
  const busy = useTeamChat((s) => s.busy);
  const { setScreen, loadMessages, runImport, toggleConfidential } = useTeamChatStoreApi().getState();
  const { direct, roomPeer, title, subtitle } = texts;
  return (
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
  );
}

function Duplicates() {
  const duplicates = useTeamChat((s) => s.duplicates);
  if (duplicates.length === 0) return null;
  return (
    <div data-testid="duplicates" className="rounded-md border border-amber-500/40 bg-amber-500/10 px-2 py-1.5 text-xs">
      <div className="font-semibold"> Similar knowledge already exists</div>
      {duplicates.slice(0, 2).map((d, i) => (
        <div key={d.extractId ?? i}>{d.message}</div>
      ))}
    </div>
  );
}
