// The team chat's small pieces: the count badge, the avatar with its
// presence dot, a message's time, the error line and a room's unread count.
import type { ReactNode } from "react";
import { useTeamUnreadStore } from "../shared/teamUnreadStore";
import type { Room } from "./collab";
import { countBadge, initialsOf } from "./teamDisplay";
import { useTeamChat } from "./teamChatStore";

const TONE_CLASS: Record<string, string> = {
  amber: "bg-amber-500/25 text-amber-200",
  teal: "bg-teal-500/25 text-teal-200",
  sky: "bg-sky-500/25 text-sky-200",
  rose: "bg-rose-500/25 text-rose-200",
  stone: "bg-stone-500/25 text-stone-200",
};

export function Badge({ n }: { n: number }) {
  const text = countBadge(n);
  if (!text) return null;
  return (
    <span data-testid="count-badge" className="rounded-full bg-red-500 px-1.5 text-[10px] font-bold leading-4 text-white">
      {text}
    </span>
  );
}

export function Avatar({ name, tone, online, children }: { name: string; tone: string; online?: boolean; children?: ReactNode }) {
  return (
    <span className={`relative inline-flex h-8 w-8 shrink-0 items-center justify-center rounded-full text-xs font-bold ${TONE_CLASS[tone]}`}>
      {children ?? initialsOf(name)}
      {online !== undefined && (
        <span className={`absolute -bottom-0.5 -right-0.5 h-2.5 w-2.5 rounded-full border border-background ${online ? "bg-emerald-500" : "bg-stone-500"}`} />
      )}
    </span>
  );
}

export const timeOf = (createdAt?: string) => {
  if (!createdAt) return "";
  const d = new Date(createdAt);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
};

export function ErrorLine() {
  const error = useTeamChat((s) => s.error);
  if (!error) return null;
  return (
    <p data-testid="team-error" className="rounded-md border border-red-500/40 bg-red-500/10 px-2 py-1 text-xs text-red-400">
      {error}
    </p>
  );
}

// A room's unread count: the live count where one came, else the list's.
export function useRoomUnread(): (room: Room) => number {
  const byRoom = useTeamUnreadStore((s) => s.byRoom);
  return (r: Room) => byRoom[r.id] ?? r.unreadCount ?? 0;
}
