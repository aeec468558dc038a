// Team chat in the knowledge panel: people with their presence, the inbox,
// direct rooms and channels, and one room's messages with attachments.
// Everything is polled from the control plane while the view is shown.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { ArrowLeft, Bell, Hash, Lock, Paperclip, Plus, RefreshCw, Send, X } from "lucide-react";
import { toBase64 } from "../api/call";
import { useOrgSessionStore } from "../shared/orgSession";
import { isTeamWorkspace } from "../shared/workspace";
import { useProjectStore } from "../shared/projectStore";
import { newId } from "../util/ids";
import { useOverlay } from "../shared/overlayStack";
import { errorText } from "../util/text";
import { AttachmentTile } from "./AttachmentTile";
import { collab, refreshUnread, type DuplicateNotice, type Peer, type Room, type TeamMessage } from "./collab";
import { teamKnowledgeImport } from "./collabSync";
import {
  addPending,
  avatarTone,
  countBadge,
  formatBytes,
  initialsOf,
  mergeMessages,
  onlineCount,
  peerOfRoom,
  presenceText,
  roomLabel,
  teammateName,
} from "./teamDisplay";
import { useTeamUnreadStore } from "../shared/teamUnreadStore";

export const MAX_PENDING_FILES = 8;
export const MAX_FILE_BYTES = 25 * 1024 * 1024;
const FILE_ACCEPT = ".pdf,.md,.markdown,.txt,.doc,.docx,.xls,.xlsx,.csv,.png,.jpg,.jpeg,.webp,.gif";


const TONE_CLASS: Record<string, string> = {
  amber: "bg-amber-500/25 text-amber-200",
  teal: "bg-teal-500/25 text-teal-200",
  sky: "bg-sky-500/25 text-sky-200",
  rose: "bg-rose-500/25 text-rose-200",
  stone: "bg-stone-500/25 text-stone-200",
};

function Badge({ n }: { n: number }) {
  const text = countBadge(n);
  if (!text) return null;
  return (
    <span data-testid="count-badge" className="rounded-full bg-red-500 px-1.5 text-[10px] font-bold leading-4 text-white">
      {text}
    </span>
  );
}

function Avatar({ name, tone, online, children }: { name: string; tone: string; online?: boolean; children?: ReactNode }) {
  return (
    <span className={`relative inline-flex h-8 w-8 shrink-0 items-center justify-center rounded-full text-xs font-bold ${TONE_CLASS[tone]}`}>
      {children ?? initialsOf(name)}
      {online !== undefined && (
        <span className={`absolute -bottom-0.5 -right-0.5 h-2.5 w-2.5 rounded-full border border-background ${online ? "bg-emerald-500" : "bg-stone-500"}`} />
      )}
    </span>
  );
}

const timeOf = (createdAt?: string) => {
  if (!createdAt) return "";
  const d = new Date(createdAt);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
};

export function TeamChat() {
  const session = useOrgSessionStore((s) => s.session);
  const team = isTeamWorkspace(session);
  if (!team) {
    return <p className="p-4 text-sm text-muted-foreground">Team Collaboration is available on company and school seats.</p>;
  }
  return <TeamChatView userId={session?.userId} />;
}

function TeamChatView({ userId }: { userId: string | undefined }) {
  const unread = useTeamUnreadStore();
  const activeProjectId = useProjectStore((s) => s.activeProjectId);
  const [screen, setScreen] = useState<"home" | "room">("home");
  const [rooms, setRooms] = useState<Room[]>([]);
  const [peers, setPeers] = useState<Peer[]>([]);
  const [openRoomId, setOpenRoomId] = useState<string | null>(null);
  const [messages, setMessages] = useState<TeamMessage[]>([]);
  const [text, setText] = useState("");
  const [pending, setPending] = useState<File[]>([]);
  const [busy, setBusy] = useState(false);
  const [sending, setSending] = useState(false);
  const [duplicates, setDuplicates] = useState<DuplicateNotice[]>([]);
  const [learned, setLearned] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [channelFormOpen, setChannelFormOpen] = useState(false);
  const [channelName, setChannelName] = useState("");
  const [inboxOpen, setInboxOpen] = useState(false);
  useOverlay(inboxOpen, () => setInboxOpen(false));
  const fileInput = useRef<HTMLInputElement>(null);
  const textArea = useRef<HTMLTextAreaElement>(null);
  const listEnd = useRef<HTMLDivElement>(null);
  const sendingRef = useRef(false);
  const openRoomRef = useRef<string | null>(null);
  const projectRef = useRef(activeProjectId);
  projectRef.current = activeProjectId;
  openRoomRef.current = screen === "room" ? openRoomId : null;

  const loadRooms = useCallback(async () => {
    try {
      setRooms(await collab.listRooms());
      setError(null);
      await refreshUnread();
    } catch (err) {
      const t = errorText(err);
      setError(/not found/i.test(t) ? "Team API not available — restart control-plane, then refresh." : t);
    }
  }, []);

  const loadPeers = useCallback(async () => {
    try {
      setPeers(await collab.listPeers());
    } catch (err) {
      setError(errorText(err) || "Could not load teammates");
    }
  }, []);

  const loadMessages = useCallback(async () => {
    const roomId = openRoomRef.current;
    if (!roomId || sendingRef.current) return;
    try {
      const answer = await collab.listMessages(roomId);
      if (openRoomRef.current !== roomId) return;
      setMessages((old) => mergeMessages(old, answer));
      const last = answer[answer.length - 1]?.id;
      collab.markRead(roomId, last).catch(() => undefined);
      void refreshUnread();
    } catch (err) {
      setError(errorText(err));
    }
  }, []);

  const runImport = useCallback(async () => {
    const result = await teamKnowledgeImport.run(projectRef.current ?? null);
    if (!result.synced) return;
    const n = result.extracts;
    setLearned(n > 0 ? `Learned ${n} insight${n === 1 ? "" : "s"} from team chat` : null);
  }, []);

  // Presence, and the lists, while the view is shown.
  useEffect(() => {
    const ping = () => void collab.ping().catch(() => undefined);
    ping();
    const presence = setInterval(ping, 25000);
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
    }, 8000);
    return () => {
      clearInterval(presence);
      clearInterval(lists);
    };
  }, [loadRooms, loadPeers]);

  // The open room's messages.
  useEffect(() => {
    if (screen !== "room" || !openRoomId) return;
    void loadMessages();
    const timer = setInterval(() => void loadMessages(), 4000);
    return () => clearInterval(timer);
  }, [screen, openRoomId, loadMessages]);

  useEffect(() => {
    if (screen !== "room") return;
    const timer = setTimeout(() => textArea.current?.focus(), 120);
    return () => clearTimeout(timer);
  }, [screen, openRoomId]);

  useEffect(() => {
    listEnd.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [messages.length, screen]);

  const openRoom = (roomId: string) => {
    setOpenRoomId(roomId);
    openRoomRef.current = roomId;
    setScreen("room");
    setMessages([]);
    setDuplicates([]);
    setError(null);
    setInboxOpen(false);
    void collab
      .markRead(roomId)
      .catch(() => undefined)
      .then(() => refreshUnread());
  };

  const startDirect = async (peer: Peer) => {
    setBusy(true);
    try {
      const room = await collab.createRoom({ name: `Chat with ${teammateName(peer)}`, kind: "dm", peerUserId: peer.userId });
      await loadRooms();
      openRoom(room.id);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const createChannel = async () => {
    const name = channelName.trim();
    if (!name) return;
    setBusy(true);
    try {
      const room = await collab.createRoom({ name, kind: "channel" });
      setChannelName("");
      setChannelFormOpen(false);
      await loadRooms();
      openRoom(room.id);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const room = rooms.find((r) => r.id === openRoomId) ?? null;
  const direct = room?.kind === "dm";
  const roomPeer = room && direct ? peerOfRoom(room, peers, userId) : null;

  const send = async () => {
    if (!room || busy || sendingRef.current) return;
    const body = text.trim();
    const files = pending.slice(0, MAX_PENDING_FILES);
    if (!body && files.length === 0) return;
    const confidentialAtStart = room.confidential;
    const roomId = room.id;
    sendingRef.current = true;
    setSending(true);
    setBusy(true);
    setError(null);
    const clientId = newId();
    const typed = text;
    setText("");
    setPending([]);
    try {
      const ids: string[] = [];
      for (const file of files) {
        if (file.size > MAX_FILE_BYTES) throw new Error(`${file.name} is larger than 25 MB`);
        const bytes = new Uint8Array(await file.arrayBuffer());
        const attachment = await collab.uploadAttachment(roomId, file.name, toBase64(bytes), file.type);
        ids.push(attachment.id);
      }
      const answer = await collab.sendMessage(roomId, body, clientId, ids);
      setDuplicates(Array.isArray(answer.duplicates) ? answer.duplicates : []);
      const sent = answer.message;
      if (sent) {
        setMessages((list) =>
          list.some((m) => (sent.id && m.id === sent.id) || m.clientId === clientId) ? list : [...list, { ...sent, clientId }],
        );
      }
      setTimeout(() => {
        if (!confidentialAtStart) void runImport();
        void loadRooms();
      }, 2000);
    } catch (err) {
      setText(typed);
      setPending(files);
      setError(errorText(err));
    } finally {
      sendingRef.current = false;
      setSending(false);
      setBusy(false);
    }
  };

  const toggleConfidential = async () => {
    if (!room) return;
    setBusy(true);
    try {
      await collab.setConfidential(room.id, !room.confidential);
      setRooms((list) => list.map((r) => (r.id === room.id ? { ...r, confidential: !room.confidential } : r)));
    } catch (err) {
      setError(errorText(err) || "Could not update confidential mode");
    } finally {
      setBusy(false);
    }
  };

  const roomUnread = (r: Room) => unread.byRoom[r.id] ?? r.unreadCount ?? 0;
  const errorLine = error && (
    <p data-testid="team-error" className="rounded-md border border-red-500/40 bg-red-500/10 px-2 py-1 text-xs text-red-400">
      {error}
    </p>
  );

  if (screen === "room" && room) {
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
        {errorLine}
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
      {errorLine}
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
