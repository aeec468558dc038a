// The signed-in workspace: the session record, the store that keeps it per
// device and refreshes it, its activation in the back end and the mirroring
// of its branding into the back end's settings.
import { create } from "zustand";
import { deviceStorage } from "../api/deviceStorage";
import { useProjectStore } from "./projectStore";
import { useConversationStore } from "./conversationStore";
import { sessionCommands } from "./sessionCommands";
import { CP_TOKEN_KEY, fetchMe, revokeControlPlaneToken } from "./controlPlane";
import { audienceForKind, isAdminRole, isBusinessAudience, isWorkspaceKind, resolveWorkspaceKind, type WorkspaceKind } from "./workspace";
import type { Branding, OrgSession } from "./types";

// The session record lives with the shared records, where the workspace
// helpers read it too; its importers keep finding it here.
export type { Branding, OrgSession } from "./types";

export interface OrgSessionDetails {
  email: string;
  name?: string | null;
  role?: string | null;
  audience?: string | null;
  segment?: string | null;
  companyName?: string | null;
  orgId?: string | null;
  userId?: string | null;
  membersCanViewCompanyKb?: boolean | null;
}

export const SESSION_KEY = "quenza-org-session-v1";

export const defaultBranding: Branding = {
  productName: "Quenza",
  companyName: "Your Company",
  assistantIntro: "I'm your AI teammate for Your Company.",
};

const teammateIntro = (company: string) => `I'm your AI teammate for ${company}.`;
const PERSONAL_INTRO =
  "I'm your personal knowledge assistant \u2014 I help with notes and documents you add, for any topic or industry.";

export function saveOrgSession(session: OrgSession | null): void {
  try {
    if (session) deviceStorage.set(SESSION_KEY, JSON.stringify(session));
    else deviceStorage.remove(SESSION_KEY);
  } catch {
    // An unsaved session lasts until the page is reloaded.
  }
}

export function loadOrgSession(): OrgSession | null {
  let parsed: unknown;
  try {
    const text = deviceStorage.get(SESSION_KEY);
    if (!text) return null;
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return null;
  const stored = parsed as OrgSession;
  const kind: WorkspaceKind = isWorkspaceKind(stored.segment)
    ? stored.segment
    : stored.audience === "business"
      ? "smb"
      : "it";
  let audience: string;
  if (kind === "it") audience = "tech";
  else if (kind === "personal") audience = "business";
  else audience = stored.audience === "tech" || stored.audience === "business" ? stored.audience : "business";
  return { ...stored, segment: kind, audience };
}

const warn = (text: string) => (err: unknown) => console.warn(text, err);

// The organisation the page's conversation list belongs to. Activating it
// again (the session's refresh does) keeps the conversation the user has
// open; another organisation starts with none.
let activatedOrgId: string | null = null;

export async function activateOrganisation(session: OrgSession | null): Promise<void> {
  if (!session || !session.orgId) {
    activatedOrgId = null;
    await sessionCommands.clearActiveOrg().catch(warn("clearActiveOrg failed:"));
    return;
  }
  await sessionCommands
    .setActiveOrg(session.orgId, resolveWorkspaceKind(session), session.userId || null, session.role || null)
    .catch(warn("setActiveOrg failed:"));
  if (activatedOrgId === session.orgId) return;
  activatedOrgId = session.orgId;
  const conversations = useConversationStore.getState();
  conversations.setConversations([]);
  conversations.setActiveConversation(null);
}

// For tests: the next activation starts the organisation afresh.
export function resetActivatedOrg(): void {
  activatedOrgId = null;
}

// Activates the organisation and loads its projects. `stillCurrent` lets a
// background refresh drop a list that arrives after the session has ended.
export async function reloadOrganisation(session: OrgSession, stillCurrent: () => boolean = () => true): Promise<void> {
  await activateOrganisation(session);
  const projects = await sessionCommands.listProjects(session.orgId);
  if (stillCurrent()) useProjectStore.getState().setProjects(projects);
}

export async function syncBrandingSettings(branding: Partial<Branding> | null | undefined): Promise<void> {
  const product = (branding?.productName ?? "").trim() || "Quenza";
  const company = (branding?.companyName ?? "").trim() || "Your Company";
  const intro = (branding?.assistantIntro ?? "").trim() || teammateIntro(company);
  await Promise.all([
    sessionCommands.saveSetting("org_product_name", product),
    sessionCommands.saveSetting("org_company_name", company),
    sessionCommands.saveSetting("org_assistant_intro", intro),
  ]).catch(warn("Failed to sync org branding to settings:"));
}

// The back end's web search is available exactly while a session exists.
export async function syncWebSearchSetting(session: OrgSession | null): Promise<void> {
  await sessionCommands
    .saveSetting("web_search_enabled", session ? "true" : "false")
    .catch(warn("Failed to save web_search_enabled:"));
}

export interface OrgSessionState {
  session: OrgSession | null;
  hydrated: boolean;
  hydrate: () => Promise<void>;
  login: (details: OrgSessionDetails) => Promise<void>;
  logout: () => Promise<void>;
  setBranding: (patch: Partial<Branding>) => void;
  setMembersCanViewCompanyKb: (value: boolean) => void;
  isAdmin: () => boolean;
  isBusinessUi: () => boolean;
}

const sameSession = (a: OrgSession | null, b: OrgSession) => !!a && a.orgId === b.orgId && a.userId === b.userId;

// What the service's /me answer says about the workspace: who may see the
// company knowledge, and its kind.
function fromMe(me: Record<string, unknown>): Partial<OrgSession> {
  const org = (me.org && typeof me.org === "object" ? me.org : {}) as Record<string, unknown>;
  const user = (me.user && typeof me.user === "object" ? me.user : {}) as Record<string, unknown>;
  const patch: Partial<OrgSession> = {};
  if (typeof me.membersCanViewCompanyKb === "boolean") patch.membersCanViewCompanyKb = me.membersCanViewCompanyKb;
  else if (typeof org.membersCanViewCompanyKb === "boolean") patch.membersCanViewCompanyKb = org.membersCanViewCompanyKb;
  const kind = isWorkspaceKind(org.segment) ? org.segment : isWorkspaceKind(user.segment) ? user.segment : null;
  if (kind) {
    patch.segment = kind;
    patch.audience = audienceForKind(kind);
  }
  return patch;
}

// The session a sign-in makes from what the account service answered (or,
// on this device alone, from what the user typed).
function sessionFromDetails(details: OrgSessionDetails): OrgSession {
  const email = details.email.trim();
  const kind: WorkspaceKind = isWorkspaceKind(details.segment)
    ? details.segment
    : (details.audience ?? "tech") === "tech"
      ? "it"
      : "smb";
  const orgName = (details.companyName ?? "").trim() || (kind === "personal" ? "Personal" : "Your workspace");
  const at = email.indexOf("@");
  return {
    orgId: details.orgId || (at >= 0 ? `org-${email.slice(at + 1)}` : "org-local"),
    orgName,
    role: details.role ?? "",
    segment: kind,
    audience: audienceForKind(kind),
    userId: details.userId || `user-${email.toLowerCase()}`,
    userName: (details.name ?? "").trim() || (at >= 0 ? email.slice(0, at) : email) || "User",
    userEmail: email.toLowerCase(),
    branding: {
      productName: "Quenza",
      companyName: orgName,
      assistantIntro: kind === "personal" ? PERSONAL_INTRO : teammateIntro(orgName),
    },
    membersCanViewCompanyKb: details.membersCanViewCompanyKb === true,
  };
}

// A sign-out leaves no project or conversation of the workspace listed.
function forgetOrganisationLists(): void {
  const projects = useProjectStore.getState();
  projects.setProjects([]);
  projects.setActiveProject(null);
  const conversations = useConversationStore.getState();
  conversations.setConversations([]);
  conversations.setActiveConversation(null);
}

// The workspace as the service now tells it; nothing when it cannot be
// reached, and the session goes on as stored.
async function rereadWorkspace(): Promise<Partial<OrgSession>> {
  try {
    const me = await fetchMe();
    return me ? fromMe(me) : {};
  } catch (err) {
    console.warn("Failed to refresh the workspace from the control plane:", err);
    return {};
  }
}

// A new company name brings its own assistant intro unless one is given.
function brandingWith(branding: Branding, patch: Partial<Branding>): Branding {
  const next = { ...branding, ...patch };
  if (patch.companyName && patch.assistantIntro === undefined) next.assistantIntro = teammateIntro(patch.companyName);
  return next;
}

export const initialOrgSessionState = { session: null as OrgSession | null, hydrated: false };

export const useOrgSessionStore = create<OrgSessionState>()((set, get) => {
  const keep = (next: OrgSession) => {
    set({ session: next });
    saveOrgSession(next);
  };
  // A refresh applies only what it re-read, to the session as it is when it
  // ends, and only while that is still the session it started from: a sign
  // out or another sign-in meanwhile is never undone.
  const applyRefresh = (started: OrgSession, patch: Partial<OrgSession>): OrgSession | null => {
    const current = get().session;
    if (!current || !sameSession(current, started)) return null;
    const next = { ...current, ...patch };
    keep(next);
    return next;
  };
  const isCurrent = (s: OrgSession) => () => sameSession(get().session, s);

  return {
    ...initialOrgSessionState,

    hydrate: async () => {
      const session = loadOrgSession();
      set({ session, hydrated: true });
      if (!session) return;
      void syncBrandingSettings(session.branding);
      void syncWebSearchSetting(session);
      await reloadOrganisation(session, isCurrent(session)).catch(warn("Failed to reload org knowledge on hydrate:"));
      const next = applyRefresh(session, await rereadWorkspace());
      if (!next) return;
      await Promise.all([activateOrganisation(next), syncWebSearchSetting(next)]);
    },

    login: async (details) => {
      const session = sessionFromDetails(details);
      saveOrgSession(session);
      set({ session });
      void syncBrandingSettings(session.branding);
      void syncWebSearchSetting(session);
      await reloadOrganisation(session, isCurrent(session)).catch(warn("Failed to reload org knowledge after login:"));
      const next = applyRefresh(session, {});
      if (next) await syncWebSearchSetting(next);
    },

    logout: async () => {
      // The service ends the token's session first; whether it answers or
      // not, the sign-out here goes on.
      await revokeControlPlaneToken();
      try {
        deviceStorage.remove(SESSION_KEY);
        deviceStorage.remove(CP_TOKEN_KEY);
      } catch {
        // Nothing stored is nothing to remove.
      }
      set({ session: null });
      forgetOrganisationLists();
      await activateOrganisation(null);
      await syncWebSearchSetting(null);
    },

    setBranding: (patch) => {
      const session = get().session;
      if (!session || session.role !== "admin") return;
      const branding = brandingWith(session.branding, patch);
      keep({ ...session, branding });
      void syncBrandingSettings(branding);
    },

    setMembersCanViewCompanyKb: (value) => {
      const session = get().session;
      if (!session) return;
      keep({ ...session, membersCanViewCompanyKb: value });
    },

    isAdmin: () => isAdminRole(get().session?.role),
    isBusinessUi: () => isBusinessAudience(get().session),
  };
});
