// Unread team messages: the total, per room and per direct-chat peer, as
// the control plane's last unread summary gave them.
import { create } from "zustand";

export interface UnreadRoom {
  roomId?: string;
  unreadCount?: number;
  peerUserId?: string | null;
  [key: string]: unknown;
}

export interface UnreadSummary {
  total: number;
  rooms: UnreadRoom[];
}

export interface TeamUnreadState {
  total: number;
  byRoom: Record<string, number>;
  byPeer: Record<string, number>;
  setFromSummary: (summary: UnreadSummary) => void;
}

export const initialTeamUnreadState = { total: 0, byRoom: {}, byPeer: {} };

// The summary's `total` is kept as given, never re-summed from the rooms.
export const useTeamUnreadStore = create<TeamUnreadState>()((set) => ({
  ...initialTeamUnreadState,
  setFromSummary: ({ total, rooms }) => {
    const byRoom: Record<string, number> = {};
    const byPeer: Record<string, number> = {};
    for (const room of rooms) {
      const count = typeof room.unreadCount === "number" ? room.unreadCount : 0;
      if (typeof room.roomId === "string") byRoom[room.roomId] = count;
      if (typeof room.peerUserId === "string" && room.peerUserId) byPeer[room.peerUserId] = (byPeer[room.peerUserId] ?? 0) + count;
    }
    set({ total, byRoom, byPeer });
  },
}));

// A control-plane answer as the store takes it: total 0 and no rooms when
// the answer lacks them.
export function summaryFrom(answer: unknown): UnreadSummary {
  const a = (answer && typeof answer === "object" ? answer : {}) as Record<string, unknown>;
  return {
    total: typeof a.total === "number" ? a.total : 0,
    rooms: Array.isArray(a.rooms) ? (a.rooms.filter((r) => r && typeof r === "object") as UnreadRoom[]) : [],
  };
}
