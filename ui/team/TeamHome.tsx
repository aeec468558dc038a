// The team chat's home: the online count, the inbox, the people with their
// presence and unread counts, the recent private chats and the channels.
import { Bell, Hash, Lock, Plus, RefreshCw } from "lucide-react";
import { useTeamUnreadStore } from "../shared/teamUnreadStore";
import { collab, refreshUnread, type Room } from "./collab";
import { avatarTone, onlineCount, presenceText, roomLabel, teammateName } from "./teamDisplay";
import { Avatar, Badge, ErrorLine } from "./teamChatParts";
import { useTeamChat, useTeamChatStoreApi } from "./teamChatStore";

export function TeamHome({ userId }: { userId: string | undefined }) {
  const unread = useTeamUnreadStore();
  const rooms = useTeamChat((s) => s.rooms);
  const peers = useTeamChat((s) => s.peers);
  const busy = useTeamChat((s) => s.busy);
  const inboxOpen = useTeamChat((s) => s.inboxOpen);
  const channelFormOpen = useTeamChat((s) => s.channelFormOpen);
  const channelName = useTeamChat((s) => s.channelName);
  const { setInboxOpen, setChannelFormOpen, setChannelName, openRoom, loadRooms, loadPeers, startDirect, createChannel } =
    useTeamChatStoreApi().getState();
  const roomUnread = (r: Room) => unread.byRoom[r.id] ?? r.unreadCount ?? 0;

  const online = onlineCount(peers, userId);
  const directRooms = rooms.filter((r) => r.kind === "dm");
  const channels = rooms.filter((r) => r.kind === "channel");
  const inboxRows = rooms.filter((r) => roomUnread(r) > 0);
  return (
    <div className="space-y-3 p-3" data-testid="team-home">
      <div className="rounded-lg border border-border p-3">
        <div className="flex items-start gap-2">
          <div className="min-w-0 flex-1">
            <h3 className="font-semibold">Team</h3>
            <p className="text-xs text-muted-foreground">Talk with teammates. Every useful decision quietly becomes company knowledge.</p>
            <p className="text-xs text-muted-foreground" data-testid="team-online">
              {online} online now · {peers.length} in company
            </p>
          </div>
          <div className="relative">
            <button
              type="button"
              data-testid="team-inbox"
              title={unread.total > 0 ? `${unread.total} unread` : "No new messages"}
              onClick={() => setInboxOpen((v) => !v)}
              className="inline-flex items-center gap-1 rounded-md border border-border px-2 py-1 hover:bg-secondary"
            >
              <Bell size={14} className={unread.total > 0 ? "animate-pulse text-amber-400" : ""} />
              <Badge n={unread.total} />
            </button>
            {inboxOpen && (
              <div role="dialog" aria-label="Inbox" className="glass-panel absolute right-0 top-9 z-20 w-56 space-y-1 rounded-lg p-2 shadow-xl">
                <div className="text-xs font-semibold">Inbox</div>
                {unread.total === 0 ? (
                  <p className="text-xs text-muted-foreground">You're all caught up.</p>
                ) : (
                  inboxRows.map((r) => (
                    <button key={r.id} type="button" onClick={() => openRoom(r.id)} className="flex w-full items-center justify-between rounded px-1.5 py-1 text-left text-xs hover:bg-secondary">
                      <span className="truncate">{r.kind === "dm" ? roomLabel(r) : `#${r.name}`}</span>
                      <Badge n={roomUnread(r)} />
                    </button>
                  ))
                )}
              </div>
            )}
          </div>
          <button
            type="button"
            title="Refresh"
            aria-label="Refresh"
            onClick={() => {
              void (async () => {
                await loadRooms();
                await loadPeers();
                await refreshUnread();
                await collab.ping().catch(() => undefined);
              })();
            }}
            className="rounded-md border border-border p-1.5 hover:bg-secondary"
          >
            <RefreshCw size={14} />
          </button>
        </div>
      </div>
      <ErrorLine />
      <div className="space-y-1">
        <div className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">People</div>
        {peers.length === 0 ? (
          <p className="text-xs text-muted-foreground">Invite teammates in Admin → Members to start chatting.</p>
        ) : (
          peers.map((p) => {
            const self = p.userId === userId;
            const n = unread.byPeer[p.userId] ?? 0;
            const name = teammateName(p);
            const second = n > 0 ? `${n} new message${n === 1 ? "" : "s"}` : self ? "Online · that’s you" : presenceText(p.online, p.lastSeenAt);
            return (
              <button
                key={p.userId}
                type="button"
                data-testid="team-peer"
                disabled={self || busy}
                onClick={() => void startDirect(p)}
                className="flex w-full items-center gap-2 rounded-md px-1.5 py-1 text-left hover:bg-secondary disabled:hover:bg-transparent"
              >
                <span className="relative">
                  <Avatar name={name} tone={avatarTone(p.userId)} online={p.online || self} />
                  <span className="absolute -right-1 -top-1">
                    <Badge n={n} />
                  </span>
                </span>
                <span className="min-w-0 flex-1 leading-tight">
                  <span className="block truncate text-sm">
                    {name}
                    {self ? " · you" : ""}
                  </span>
                  <span className="block truncate text-[11px] text-muted-foreground">
                    {second}
                    {n > 0 ? "" : ` · ${p.role}`}
                  </span>
                </span>
                {!self && (
                  <span className="inline-flex items-center gap-1 rounded-full border border-border px-2 py-0.5 text-[11px]">
                    {n > 0 ? "Open" : "Chat"}
                    <Badge n={n} />
                  </span>
                )}
              </button>
            );
          })
        )}
      </div>
      {directRooms.length > 0 && (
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
      )}
      <div className="space-y-1">
        <div className="flex items-center justify-between">
          <span className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">Channels</span>
          <button type="button" onClick={() => setChannelFormOpen((v) => !v)} className="inline-flex items-center text-xs text-primary">
            <Plus size={12} /> New
          </button>
        </div>
        {channelFormOpen && (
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
        )}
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
    </div>
  );
}
