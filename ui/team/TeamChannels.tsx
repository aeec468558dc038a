// The team chat home's rooms: the recent private chats as chips, and the
// channels with the form that starts a new one.
import { Hash, Lock, Plus } from "lucide-react";
import { roomLabel } from "./teamDisplay";
import { Badge, useRoomUnread } from "./teamChatParts";
import { useTeamChat, useTeamChatStoreApi } from "./teamChatStore";

export function DirectChats() {
  const rooms = useTeamChat((s) => s.rooms);
  const roomUnread = useRoomUnread();
  const { openRoom } = useTeamChatStoreApi().getState();
  const directRooms = rooms.filter((r) => r.kind === "dm");
  if (directRooms.length === 0) return null;
  return (
    <div className="space-y-1">
      <div className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">Recent private chats</div>
      <div className="flex flex-wrap gap-1">
        {directRooms.map((r) => (
          <button key={r.id} type="button" data-testid="direct-chip" onClick={() => openRoom(r.id)} className="inline-flex items-center gap-1 rounded-full border border-border px-2 py-0.5 text-xs hover:bg-secondary">
            {r.confidential && <Lock size={11} />}
            {roomLabel(r)}
            <Badge n={roomUnread(r)} />
          </button>
        ))}
      </div>
    </div>
  );
}

function ChannelForm() {
  const busy = useTeamChat((s) => s.busy);
  const channelName = useTeamChat((s) => s.channelName);
  const { setChannelName, createChannel } = useTeamChatStoreApi().getState();
  return (
    <div className="flex gap-1">
      <input
        className="min-w-0 flex-1 rounded-md border border-border bg-background px-2 py-1 text-xs"
        placeholder="e.g. Project ABC"
        value={channelName}
        onChange={(e) => setChannelName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") void createChannel();
        }}
      />
      <button type="button" disabled={busy || channelName.trim() === ""} onClick={() => void createChannel()} className="rounded-md bg-primary px-2 py-1 text-xs text-primary-foreground disabled:opacity-50">
        Create
      </button>
    </div>
  );
}

export function TeamChannels() {
  const rooms = useTeamChat((s) => s.rooms);
  const channelFormOpen = useTeamChat((s) => s.channelFormOpen);
  const roomUnread = useRoomUnread();
  const { setChannelFormOpen, openRoom } = useTeamChatStoreApi().getState();
  const channels = rooms.filter((r) => r.kind === "channel");
  return (
    <div className="space-y-1">
      <div className="flex items-center justify-between">
        <span className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">Channels</span>
        <button type="button" onClick={() => setChannelFormOpen((v) => !v)} className="inline-flex items-center text-xs text-primary">
          <Plus size={12} /> New
        </button>
      </div>
      {channelFormOpen && <ChannelForm />}
      {channels.length === 0 && !channelFormOpen && (
        <button type="button" onClick={() => setChannelFormOpen(true)} className="w-full rounded-lg border border-dashed border-border p-3 text-left hover:bg-secondary">
          <span className="block text-sm font-medium">Start a channel</span>
          <span className="block text-xs text-muted-foreground">Group a project or topic so the team can talk in one place.</span>
        </button>
      )}
      {channels.map((r) => {
        const n = roomUnread(r);
        return (
          <button key={r.id} type="button" data-testid="channel-row" onClick={() => openRoom(r.id)} className="flex w-full items-center gap-2 rounded-md px-1.5 py-1 text-left text-sm hover:bg-secondary">
            <span className="relative">
              <Hash size={14} />
              <span className="absolute -right-2 -top-2">
                <Badge n={n} />
              </span>
            </span>
            <span className="flex-1 truncate">{r.name}</span>
            {n > 0 && <span className="text-[11px] text-amber-400">{n} new</span>}
          </button>
        );
      })}
    </div>
  );
}
