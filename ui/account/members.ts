// The organisation's members, invites and settings as the control plane
// answers them, with the rules for what an invite sends.
import { controlPlaneRequest } from "../shared/controlPlane";

export interface OrgMember {
  userId: string;
  email: string;
  displayName?: string;
  role: string;
  userStatus?: string;
  memberStatus?: string;
}

export interface OrgInvite {
  id: string;
  role: string;
  email?: string;
  maxUses: number;
  usedCount: number;
  inviteUrl: string;
  revokedAt?: string;
}

export interface OrgSettings {
  membersCanViewCompanyKb: boolean;
}

export const roleHints = [
  { value: "admin", label: "Admin", hint: "Full admin console" },
  { value: "support", label: "Support", hint: "Help users \u2014 no admin console" },
  { value: "member", label: "User", hint: "Standard user access" },
] as const;

// Roles outside the three choices (teacher, student, …) show as "User".
export const roleChoice = (role: string) => roleHints.find((r) => r.value === role) ?? roleHints[2];

export const COPY_FAILED = "Could not copy \u2014 select the link manually";
export const MAX_SHOWN_INVITES = 5;

export const message = (err: unknown) => (err instanceof Error ? err.message : String(err));
export const send = (method: string, path: string, body?: unknown) =>
  controlPlaneRequest(path, { method, body: body === undefined ? undefined : JSON.stringify(body) });

// "Max uses" as sent: an empty or zero entry counts as 1, at most 500.
export function inviteUses(text: string): number {
  const n = Math.floor(Number(text));
  if (!Number.isFinite(n) || n < 1) return 1;
  return Math.min(n, 500);
}

export function inviteRequest(role: string, email: string, maxUses: string) {
  const trimmed = email.trim();
  return { role, ...(trimmed ? { email: trimmed } : {}), maxUses: inviteUses(maxUses), expiresInDays: 14 };
}

// The three lists a load reads; a failing invite list or settings read
// counts as none and off.
export async function loadMemberLists(): Promise<{ members: OrgMember[]; invites: OrgInvite[]; showKb: boolean }> {
  const [memberList, inviteList, settings] = await Promise.all([
    controlPlaneRequest<{ members?: OrgMember[] }>("/org/members"),
    controlPlaneRequest<{ invites?: OrgInvite[] }>("/org/invites").catch(() => ({ invites: [] })),
    controlPlaneRequest<OrgSettings>("/org/settings").catch(() => ({ membersCanViewCompanyKb: false })),
  ]);
  return {
    members: Array.isArray(memberList.members) ? memberList.members : [],
    invites: Array.isArray(inviteList.invites) ? inviteList.invites : [],
    showKb: settings.membersCanViewCompanyKb === true,
  };
}
