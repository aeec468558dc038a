// Workspace rules: the kind, the audience and the predicates derived from
// them, which decide wording, panels and rights across the page.
import type { OrgSession } from "./types";

export type WorkspaceKind = "personal" | "smb" | "school" | "it";
export type Audience = "tech" | "business";

export const WORKSPACE_KINDS: readonly WorkspaceKind[] = ["personal", "smb", "school", "it"];
export const isWorkspaceKind = (v: unknown): v is WorkspaceKind =>
  typeof v === "string" && (WORKSPACE_KINDS as readonly string[]).includes(v);

type Session = OrgSession | null | undefined;

export function resolveWorkspaceKind(session: Session): WorkspaceKind {
  if (!session) return "smb";
  if (isWorkspaceKind(session.segment)) return session.segment;
  return session.audience === "tech" ? "it" : "smb";
}

export function audienceForKind(kind: WorkspaceKind): Audience {
  return kind === "it" ? "tech" : "business";
}

export function resolveAudience(session: Session): Audience {
  if (!session) return "tech";
  return session.audience === "business" ? "business" : "tech";
}

export const isBusinessAudience = (session: Session) => resolveAudience(session) === "business";
export const isTeamWorkspace = (session: Session) => !!session && resolveWorkspaceKind(session) !== "personal";
export const isAdminRole = (role: string | null | undefined) => role === "admin" || role === "teacher";
export const isWorkspaceAdmin = (session: Session) => isTeamWorkspace(session) && isAdminRole(session?.role);
export const isCompanyKnowledgeVisible = (session: Session) =>
  isTeamWorkspace(session) && (isWorkspaceAdmin(session) || session?.membersCanViewCompanyKb === true);
// A member of a team workspace who is not one of its admins.
export const isMemberView = (session: Session) => isTeamWorkspace(session) && !isWorkspaceAdmin(session);

export interface WorkspaceWording {
  workspace: string;
  publishMemory: string;
  assistantMode: string;
}

const WORDING: Record<WorkspaceKind, WorkspaceWording> = {
  personal: { workspace: "My Knowledge", publishMemory: "Save to My Knowledge", assistantMode: "Personal assistant" },
  school: { workspace: "School Knowledge", publishMemory: "Class memory", assistantMode: "AI teaching assistant" },
  smb: { workspace: "Company Knowledge", publishMemory: "Team memory", assistantMode: "AI Team Member" },
  it: { workspace: "Company Knowledge", publishMemory: "Team memory", assistantMode: "AI Team Member" },
};

export function workspaceWording(session: Session): WorkspaceWording {
  return WORDING[resolveWorkspaceKind(session)];
}
