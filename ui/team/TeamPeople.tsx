// The team chat home's people: each teammate with presence, role and unread
// count, a press opening the private chat with them.
import { useTeamUnreadStore } from "../shared/teamUnreadStore";
import type { Peer } from "./collab";
import { avatarTone, presenceText, teammateName } from "./teamDisplay";
import { Avatar, Badge } from "./teamChatParts";
import { useTeamChat, useTeamChatStoreApi } from "./teamChatStore";

export function TeamPeople({ userId }: { userId: string | undefined }) {
  const peers = useTeamChat((s) => s.peers);
  return (
    <div className="space-y-1">
      <div className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">People</div>
      {peers.length === 0 ? (
        <p className="text-xs text-muted-foreground">Invite teammates in Admin → Members to start chatting.</p>
      ) : (
        peers.map((p) => <PeerRow key={p.userId} peer={p} self={p.userId === userId} />)
      )}
    </div>
  );
}

function PeerRow({ peer: p, self }: { peer: Peer; self: boolean }) {
  const unread = useTeamUnreadStore();
  const busy = useTeamChat((s) => s.busy);
  const { startDirect } = useTeamChatStoreApi().getState();
  const n = unread.byPeer[p.userId] ?? 0;
  const name = teammateName(p);
  const second = n > 0 ? `${n} new message${n === 1 ? "" : "s"}` : self ? "Online · that’s you" : presenceText(p.online, p.lastSeenAt);
  return (
    <button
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
}
