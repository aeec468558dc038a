// How teammates, presence, sizes and counts read in the team chat.
import type { Peer, Room } from "./collab";

export function teammateName(peer: Partial<Pick<Peer, "displayName" | "email">> | null | undefined): string {
  const name = (peer?.displayName || peer?.email || "Teammate").trim();
  const at = name.indexOf("@");
  const before = at >= 0 ? name.slice(0, at) : name;
  return before === "" ? name : before;
}

export function initialsOf(name: string): string {
  const words = name.replace(/[^A-Za-z0-9\s]/g, " ").trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  if (words.length === 1) return words[0].slice(0, 2).toUpperCase();
  return (words[0][0] + words[1][0]).toUpperCase();
}

export const AVATAR_TONES = ["amber", "teal", "sky", "rose", "stone"] as const;
export type AvatarTone = (typeof AVATAR_TONES)[number];

export function avatarTone(text: string): AvatarTone {
  let index = 0;
  for (let i = 0; i < text.length; i++) index = (index + 17 * text.charCodeAt(i)) % 5;
  return AVATAR_TONES[index];
}

export function presenceText(online: boolean, lastSeenAt: string | null | undefined, now: number = Date.now()): string {
  if (online) return "Online now";
  if (!lastSeenAt) return "Offline";
  const at = Date.parse(lastSeenAt);
  if (Number.isNaN(at)) return "Offline";
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 60) return "Last seen just now";
  if (s < 3600) return `Last seen ${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `Last seen ${Math.floor(s / 3600)}h ago`;
  if (s < 604800) return `Last seen ${Math.floor(s / 86400)}d ago`;
  return `Last seen ${new Date(at).toLocaleDateString()}`;
}

// The people the list shows as online: the user, who is on this page, and
// every teammate the service reports online, so the count agrees with the
// list under it.
export function onlineCount(peers: Array<Pick<Peer, "userId" | "online">>, userId: string | undefined): number {
  return peers.filter((p) => p.online || (!!userId && p.userId === userId)).length;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

export function countBadge(n: number): string | null {
  if (!(n > 0)) return null;
  return n > 99 ? "99+" : String(n);
}

// A direct room's name without its "Chat with " start.
export function roomLabel(room: Pick<Room, "name">): string {
  return (room.name ?? "").replace(/^chat with /i, "");
}

// The teammate a direct room is with: the named peer, or by the room's
// name, or the only other person.
export function peerOfRoom(room: Room, peers: Peer[], userId: string | undefined): Peer | null {
  if (room.peerUserId) return peers.find((p) => p.userId === room.peerUserId) ?? null;
  const others = peers.filter((p) => p.userId !== userId);
  const name = (room.name ?? "").toLowerCase();
  return others.find((p) => name.includes(teammateName(p).toLowerCase())) ?? others[0] ?? null;
}

// The key a message is known by across polls.
export function messageKey(m: { id?: string; clientId?: string | null; createdAt?: string; body?: string }): string {
  return m.id || m.clientId || `${m.createdAt}:${m.body}`;
}

// The answer's messages, then the sent ones it does not hold yet.
export function mergeMessages<T extends { id?: string; clientId?: string | null; createdAt?: string; body?: string }>(old: T[], answer: T[]): T[] {
  const seen = new Set<string>();
  const out: T[] = [];
  for (const m of answer) {
    const key = messageKey(m);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(m);
  }
  for (const m of old) if (m.clientId && !seen.has(messageKey(m))) out.push(m);
  return out;
}

// Chosen files added to the pending ones: no name-and-size twice, at most 8.
export function addPending(pending: File[], chosen: File[]): File[] {
  const out = [...pending];
  for (const f of chosen) if (!out.some((p) => p.name === f.name && p.size === f.size)) out.push(f);
  return out.slice(0, 8);
}

export interface RoomTexts {
  direct: boolean;
  roomPeer: Peer | null;
  title: string;
  subtitle: string;
  banner: [string, string];
  placeholder: string;
}

// How a room reads at its top, in its banner and in its composer.
export function roomTexts(room: Room, peers: Peer[], userId: string | undefined): RoomTexts {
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
  const banner: [string, string] = room.confidential
    ? ["Just between you two", "This stays with you. It won’t appear for admins, and it won’t teach company memory."]
    : direct
      ? ["Private conversation", "Only you two see this chat — useful decisions still become company knowledge."]
      : ["Team channel", "Everyone here can see this. Insights become lasting knowledge."];
  const placeholder = direct
    ? room.confidential
      ? `Message ${title}… just between you two`
      : `Message ${title}… or share a file/photo to teach the company`
    : `Message #${room.name}… or share a file/photo to teach the company`;
  return { direct, roomPeer, title, subtitle, banner, placeholder };
}
