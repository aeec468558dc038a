// Requests to the control plane's team-collaboration service: rooms, peers,
// presence, messages, attachments and unread counts. Every id goes into
// the path encoded, so an id from the service cannot turn into another path.
import { controlPlaneBaseUrl, cpPath, getControlPlaneToken } from "../shared/controlPlane";
import { isTeamWorkspace } from "../shared/workspace";
import { useOrgSessionStore } from "../shared/orgSession";
import { summaryFrom, useTeamUnreadStore } from "../shared/teamUnreadStore";

export const CONTROL_PLANE_OFFLINE = "Control plane offline — cannot reach the team service";

export interface CollabOptions {
  method?: string;
  body?: string;
  headers?: Record<string, string>;
}

export async function collabRequest<T = Record<string, unknown>>(path: string, options: CollabOptions = {}): Promise<T> {
  const token = getControlPlaneToken();
  if (!token) throw new Error("Not signed in");
  const headers = new Headers({ "Content-Type": "application/json", Authorization: `Bearer ${token}` });
  for (const [name, value] of Object.entries(options.headers ?? {})) headers.set(name, value);
  let response: Response;
  try {
    response = await fetch(controlPlaneBaseUrl() + path, { method: options.method ?? "GET", body: options.body, headers });
  } catch {
    throw new Error(CONTROL_PLANE_OFFLINE);
  }
  let body: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(await response.text());
    if (parsed && typeof parsed === "object") body = parsed as Record<string, unknown>;
  } catch {
    // A body that is not JSON counts as empty.
  }
  if (!response.ok) {
    const error = body.error;
    if (typeof error === "string" && error !== "") throw new Error(error);
    if (response.status === 404) throw new Error("Team API missing — restart control-plane");
    throw new Error(response.statusText || `Request failed (${response.status})`);
  }
  return body as T;
}

export async function downloadCollabAttachment(attachmentId: string): Promise<Uint8Array<ArrayBuffer>> {
  const token = getControlPlaneToken();
  if (!token) throw new Error("Not signed in");
  let response: Response;
  try {
    response = await fetch(controlPlaneBaseUrl() + cpPath("/collab/attachments", attachmentId), {
      headers: { Authorization: `Bearer ${token}` },
    });
  } catch {
    throw new Error("Control-plane offline — cannot download");
  }
  if (!response.ok) {
    let error: unknown;
    try {
      error = (JSON.parse(await response.text()) as Record<string, unknown>)?.error;
    } catch {
      error = undefined;
    }
    throw new Error(typeof error === "string" && error !== "" ? error : `Could not download file (${response.status})`);
  }
  return new Uint8Array(await response.arrayBuffer());
}

export interface Room {
  id: string;
  name: string;
  kind: "dm" | "channel" | string;
  peerUserId?: string | null;
  confidential: boolean;
  unreadCount?: number;
}

export interface Peer {
  userId: string;
  email: string;
  displayName: string;
  role: string;
  online: boolean;
  lastSeenAt: string | null;
}

export interface Attachment {
  id: string;
  filename: string;
  contentType?: string | null;
  byteSize?: number;
  learned?: boolean;
}

export interface TeamMessage {
  id?: string;
  clientId?: string | null;
  authorUserId?: string;
  authorName?: string | null;
  authorEmail?: string | null;
  body?: string;
  createdAt?: string;
  attachments?: Attachment[];
}

export interface DuplicateNotice {
  extractId?: string;
  message: string;
}

const post = (body: unknown): CollabOptions => ({ method: "POST", body: typeof body === "string" ? body : JSON.stringify(body) });
const room = (roomId: string, ...rest: string[]) => cpPath("/collab/rooms", roomId) + rest.map((r) => `/${r}`).join("");

export function peerFrom(raw: Record<string, unknown>): Peer {
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return {
    userId: text(raw.userId),
    email: text(raw.email),
    displayName: text(raw.displayName) || text(raw.email),
    role: text(raw.role),
    online: raw.online === true,
    lastSeenAt: typeof raw.lastSeenAt === "string" ? raw.lastSeenAt : null,
  };
}

export const collab = {
  listRooms: async () => ((await collabRequest<{ rooms?: Room[] }>("/collab/rooms")).rooms ?? []),
  createRoom: async (input: { name?: string; kind: string; peerUserId?: string; confidential?: boolean }) =>
    (await collabRequest<{ room: Room }>("/collab/rooms", post(input))).room,
  setConfidential: (roomId: string, confidential: boolean) => collabRequest(room(roomId, "confidential"), post({ confidential })),
  listPeers: async () => {
    const peers = (await collabRequest<{ peers?: Array<Record<string, unknown>> }>("/collab/peers")).peers ?? [];
    return peers.filter((p) => p && typeof p === "object").map(peerFrom);
  },
  ping: () => collabRequest("/collab/presence", post("{}")),
  listMessages: async (roomId: string) => ((await collabRequest<{ messages?: TeamMessage[] }>(room(roomId, "messages"))).messages ?? []),
  sendMessage: (roomId: string, body: string, clientId: string, attachmentIds: string[]) =>
    collabRequest<{ message?: TeamMessage; duplicates?: DuplicateNotice[] }>(
      room(roomId, "messages"),
      post({ body, clientId, attachments: attachmentIds.map((id) => ({ id })) }),
    ),
  uploadAttachment: async (roomId: string, filename: string, contentBase64: string, contentType: string) =>
    (
      await collabRequest<{ attachment: Attachment }>(
        room(roomId, "attachments"),
        post(contentType ? { filename, contentBase64, contentType } : { filename, contentBase64 }),
      )
    ).attachment,
  markRead: (roomId: string, messageId?: string) => collabRequest(room(roomId, "read"), post(messageId ? { messageId } : {})),
};

// The unread summary into the store, in a team workspace only; failures
// are left for the next poll.
export async function refreshUnread(): Promise<void> {
  if (!isTeamWorkspace(useOrgSessionStore.getState().session)) return;
  try {
    useTeamUnreadStore.getState().setFromSummary(summaryFrom(await collabRequest("/collab/unread")));
  } catch {
    // Ignored: the badge keeps its last counts.
  }
}
