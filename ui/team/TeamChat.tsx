// Team chat in the knowledge panel: people with their presence, the inbox,
// direct rooms and channels, and one room's messages with attachments.
// Everything is polled from the control plane while the view is shown; the
// view's store (teamChatStore.ts) holds what it shows.
import { useEffect } from "react";
import { useOrgSessionStore } from "../shared/orgSession";
import { useOverlay } from "../shared/overlayStack";
import { isTeamWorkspace } from "../shared/workspace";
import { collab, refreshUnread } from "./collab";
import { openRoomOf, TeamChatStoreProvider, useTeamChat, useTeamChatStoreApi } from "./teamChatStore";
import { TeamHome } from "./TeamHome";
import { TeamRoom } from "./TeamRoom";

export { MAX_FILE_BYTES, MAX_PENDING_FILES } from "./teamChatStore";

const PRESENCE_MS = 25000;
const LISTS_MS = 8000;
const ROOM_MS = 4000;

export function TeamChat() {
  const session = useOrgSessionStore((s) => s.session);
  const team = isTeamWorkspace(session);
  if (!team) {
    return <p className="p-4 text-sm text-muted-foreground">Team Collaboration is available on company and school seats.</p>;
  }
  return (
    <TeamChatStoreProvider>
      <TeamChatView userId={session?.userId} />
    </TeamChatStoreProvider>
  );
}

function TeamChatView({ userId }: { userId: string | undefined }) {
  const { loadRooms, loadPeers, loadMessages, setInboxOpen } = useTeamChatStoreApi().getState();
  const screen = useTeamChat((s) => s.screen);
  const openRoomId = useTeamChat((s) => s.openRoomId);
  const room = useTeamChat(openRoomOf);
  const inboxOpen = useTeamChat((s) => s.inboxOpen);
  useOverlay(inboxOpen, () => setInboxOpen(false));

  // Presence, and the lists, while the view is shown.
  useEffect(() => {
    const ping = () => void collab.ping().catch(() => undefined);
    ping();
    const presence = setInterval(ping, PRESENCE_MS);
    void (async () => {
      await loadRooms();
      await loadPeers();
      await refreshUnread();
    })();
    const lists = setInterval(() => {
      void (async () => {
        await loadPeers();
        await loadRooms();
        await refreshUnread();
      })();
    }, LISTS_MS);
    return () => {
      clearInterval(presence);
      clearInterval(lists);
    };
  }, [loadRooms, loadPeers]);

  // The open room's messages.
  useEffect(() => {
    if (screen !== "room" || !openRoomId) return;
    void loadMessages();
    const timer = setInterval(() => void loadMessages(), ROOM_MS);
    return () => clearInterval(timer);
  }, [screen, openRoomId, loadMessages]);

  if (screen === "room" && room) return <TeamRoom room={room} userId={userId} />;
  return <TeamHome userId={userId} />;
}
