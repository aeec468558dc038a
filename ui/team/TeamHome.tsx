// The team chat's home: the online count, the inbox, the people with their
// presence and unread counts, the recent private chats and the channels.
import { Bell, RefreshCw } from "lucide-react";
import { useTeamUnreadStore } from "../shared/teamUnreadStore";
import { collab, refreshUnread } from "./collab";
import { onlineCount, roomLabel } from "./teamDisplay";
import { Badge, ErrorLine, useRoomUnread } from "./teamChatParts";
import { useTeamChat, useTeamChatStoreApi } from "./teamChatStore";
import { TeamPeople } from "./TeamPeople";
import { DirectChats, TeamChannels } from "./TeamChannels";

export function TeamHome({ userId }: { userId: string | undefined }) {
  return (
    <div className="space-y-3 p-3" data-testid="team-home">
      <HomeHeader userId={userId} />
      <ErrorLine />
      <TeamPeople userId={userId} />
      <DirectChats />
      <TeamChannels />
    </div>
  );
}

function HomeHeader({ userId }: { userId: string | undefined }) {
  const peers = useTeamChat((s) => s.peers);
  const { loadRooms, loadPeers } = useTeamChatStoreApi().getState();
  const online = onlineCount(peers, userId);
  return (
    <div className="rounded-lg border border-border p-3">
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <h3 className="font-semibold">Team</h3>
          <p className="text-xs text-muted-foreground">Talk with teammates. Every useful decision quietly becomes company knowledge.</p>
          <p className="text-xs text-muted-foreground" data-testid="team-online">
            {online} online now · {peers.length} in company
          </p>
        </div>
        <Inbox />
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
  );
}

function Inbox() {
  const unread = useTeamUnreadStore();
  const roomUnread = useRoomUnread();
  const rooms = useTeamChat((s) => s.rooms);
  const inboxOpen = useTeamChat((s) => s.inboxOpen);
  const { setInboxOpen, openRoom } = useTeamChatStoreApi().getState();
  const inboxRows = rooms.filter((r) => roomUnread(r) > 0);
  return (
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
  );
}
