// The team chat's state while its view is shown: which screen, the rooms and
// people, the open room's messages, the composer, the notices and the open
// forms, with the actions that load and send through the control plane.
// Each view makes its own store, so nothing of it outlives the view and a
// load that ends after the view closed changes nothing anyone sees.
import { createStore, type StoreApi } from "zustand/vanilla";
import { viewStore } from "../shared/viewStore";
import { toBase64 } from "../api/call";
import { useProjectStore } from "../shared/projectStore";
import { newId } from "../util/ids";
import { errorText } from "../util/text";
import { collab, refreshUnread, type DuplicateNotice, type Peer, type Room, type TeamMessage } from "./collab";
import { teamKnowledgeImport } from "./collabSync";
import { mergeMessages, teammateName } from "./teamDisplay";

export const MAX_PENDING_FILES = 8;
export const MAX_FILE_BYTES = 25 * 1024 * 1024;
// After a send, the lists and the knowledge import catch up this much later.
const AFTER_SEND_MS = 2000;

export type TeamScreen = "home" | "room";
type Update<T> = T | ((current: T) => T);

export interface TeamChatValues {
  screen: TeamScreen;
  rooms: Room[];
  peers: Peer[];
  openRoomId: string | null;
  messages: TeamMessage[];
  text: string;
  pending: File[];
  busy: boolean;
  sending: boolean;
  duplicates: DuplicateNotice[];
  learned: string | null;
  error: string | null;
  channelFormOpen: boolean;
  channelName: string;
  inboxOpen: boolean;
}

export interface TeamChatActions {
  setScreen: (screen: TeamScreen) => void;
  setText: (text: string) => void;
  setPending: (update: Update<File[]>) => void;
  setError: (error: string | null) => void;
  setChannelFormOpen: (update: Update<boolean>) => void;
  setChannelName: (name: string) => void;
  setInboxOpen: (update: Update<boolean>) => void;
  loadRooms: () => Promise<void>;
  loadPeers: () => Promise<void>;
  loadMessages: () => Promise<void>;
  runImport: () => Promise<void>;
  openRoom: (roomId: string) => void;
  startDirect: (peer: Peer) => Promise<void>;
  createChannel: () => Promise<void>;
  send: () => Promise<void>;
  toggleConfidential: () => Promise<void>;
}

export type TeamChatState = TeamChatValues & TeamChatActions;
export type TeamChatStore = StoreApi<TeamChatState>;

export const initialTeamChatState: TeamChatValues = {
  screen: "home",
  rooms: [],
  peers: [],
  openRoomId: null,
  messages: [],
  text: "",
  pending: [],
  busy: false,
  sending: false,
  duplicates: [],
  learned: null,
  error: null,
  channelFormOpen: false,
  channelName: "",
  inboxOpen: false,
};

const apply = <T>(update: Update<T>, current: T): T =>
  typeof update === "function" ? (update as (c: T) => T)(current) : update;

// The open room, when the room screen shows one.
export const openRoomOf = (s: TeamChatValues): Room | null => s.rooms.find((r) => r.id === s.openRoomId) ?? null;

type Set = StoreApi<TeamChatState>["setState"];
type Get = () => TeamChatState;

// What the action builders share: the store's set and get, the busy
// wrapper, and whether a send is in flight. A send in flight holds back the
// message poll, which would otherwise race the sent message into the list.
interface Builder {
  set: Set;
  get: Get;
  busyWhile: (work: () => Promise<void>, failure?: string) => Promise<void>;
  sending: { now: boolean };
}

const roomShown = (get: Get) => (get().screen === "room" ? get().openRoomId : null);

function setters({ set }: Builder) {
  return {
    setScreen: (screen: TeamScreen) => set({ screen }),
    setText: (text: string) => set({ text }),
    setPending: (update: Update<File[]>) => set((s) => ({ pending: apply(update, s.pending) })),
    setError: (error: string | null) => set({ error }),
    setChannelFormOpen: (update: Update<boolean>) => set((s) => ({ channelFormOpen: apply(update, s.channelFormOpen) })),
    setChannelName: (channelName: string) => set({ channelName }),
    setInboxOpen: (update: Update<boolean>) => set((s) => ({ inboxOpen: apply(update, s.inboxOpen) })),
  };
}

function loaders({ set, get, sending }: Builder) {
  return {
    loadRooms: async () => {
      try {
        set({ rooms: await collab.listRooms(), error: null });
        await refreshUnread();
      } catch (err) {
        const t = errorText(err);
        set({ error: /not found/i.test(t) ? "Team API not available — restart control-plane, then refresh." : t });
      }
    },

    loadPeers: async () => {
      try {
        set({ peers: await collab.listPeers() });
      } catch (err) {
        set({ error: errorText(err) || "Could not load teammates" });
      }
    },

    loadMessages: async () => {
      const roomId = roomShown(get);
      if (!roomId || sending.now) return;
      try {
        const answer = await collab.listMessages(roomId);
        if (roomShown(get) !== roomId) return;
        set((s) => ({ messages: mergeMessages(s.messages, answer) }));
        const last = answer[answer.length - 1]?.id;
        collab.markRead(roomId, last).catch(() => undefined);
        void refreshUnread();
      } catch (err) {
        set({ error: errorText(err) });
      }
    },

    runImport: async () => {
      const result = await teamKnowledgeImport.run(useProjectStore.getState().activeProjectId ?? null);
      if (!result.synced) return;
      const n = result.extracts;
      set({ learned: n > 0 ? `Learned ${n} insight${n === 1 ? "" : "s"} from team chat` : null });
    },
  };
}

function roomActions({ set, get, busyWhile }: Builder) {
  return {
    openRoom: (roomId: string) => {
      set({ openRoomId: roomId, screen: "room", messages: [], duplicates: [], error: null, inboxOpen: false });
      void collab
        .markRead(roomId)
        .catch(() => undefined)
        .then(() => refreshUnread());
    },

    startDirect: (peer: Peer) =>
      busyWhile(async () => {
        const room = await collab.createRoom({ name: `Chat with ${teammateName(peer)}`, kind: "dm", peerUserId: peer.userId });
        await get().loadRooms();
        get().openRoom(room.id);
      }),

    createChannel: async () => {
      const name = get().channelName.trim();
      if (!name) return;
      await busyWhile(async () => {
        const room = await collab.createRoom({ name, kind: "channel" });
        set({ channelName: "", channelFormOpen: false });
        await get().loadRooms();
        get().openRoom(room.id);
      });
    },

    toggleConfidential: async () => {
      const room = openRoomOf(get());
      if (!room) return;
      await busyWhile(async () => {
        await collab.setConfidential(room.id, !room.confidential);
        set((s) => ({ rooms: s.rooms.map((r) => (r.id === room.id ? { ...r, confidential: !room.confidential } : r)) }));
      }, "Could not update confidential mode");
    },
  };
}

// The files' upload ids, in order; a file over the limit stops the send.
async function uploadAll(roomId: string, files: File[]): Promise<string[]> {
  const ids: string[] = [];
  for (const file of files) {
    if (file.size > MAX_FILE_BYTES) throw new Error(`${file.name} is larger than 25 MB`);
    const bytes = new Uint8Array(await file.arrayBuffer());
    const attachment = await collab.uploadAttachment(roomId, file.name, toBase64(bytes), file.type);
    ids.push(attachment.id);
  }
  return ids;
}

function sendAction({ set, get, sending }: Builder): TeamChatActions["send"] {
  return async () => {
    const s = get();
    const room = openRoomOf(s);
    if (!room || s.busy || sending.now) return;
    const body = s.text.trim();
    const files = s.pending.slice(0, MAX_PENDING_FILES);
    if (!body && files.length === 0) return;
    const confidentialAtStart = room.confidential;
    const roomId = room.id;
    sending.now = true;
    set({ sending: true, busy: true, error: null });
    const clientId = newId();
    const typed = s.text;
    set({ text: "", pending: [] });
    try {
      const answer = await collab.sendMessage(roomId, body, clientId, await uploadAll(roomId, files));
      set({ duplicates: Array.isArray(answer.duplicates) ? answer.duplicates : [] });
      const sent = answer.message;
      if (sent) {
        set((now) => ({
          messages: now.messages.some((m) => (sent.id && m.id === sent.id) || m.clientId === clientId)
            ? now.messages
            : [...now.messages, { ...sent, clientId }],
        }));
      }
      setTimeout(() => {
        if (!confidentialAtStart) void get().runImport();
        void get().loadRooms();
      }, AFTER_SEND_MS);
    } catch (err) {
      set({ text: typed, pending: files, error: errorText(err) });
    } finally {
      sending.now = false;
      set({ sending: false, busy: false });
    }
  };
}

export function createTeamChatStore(): TeamChatStore {
  return createStore<TeamChatState>()((set, get) => {
    const busyWhile = async (work: () => Promise<void>, failure?: string) => {
      set({ busy: true });
      try {
        await work();
      } catch (err) {
        set({ error: failure ? errorText(err) || failure : errorText(err) });
      } finally {
        set({ busy: false });
      }
    };
    const builder: Builder = { set, get, busyWhile, sending: { now: false } };
    return {
      ...initialTeamChatState,
      ...setters(builder),
      ...loaders(builder),
      ...roomActions(builder),
      send: sendAction(builder),
    };
  });
}

const view = viewStore(createTeamChatStore, "team chat");

export const TeamChatStoreProvider = view.Provider;
export const useTeamChatStoreApi = view.useApi;
export const useTeamChat = view.useSelect;
