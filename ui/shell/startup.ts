// The workspace start-up sequence: brings the back end and the page stores
// into the state of the signed-in workspace. A newer run supersedes an
// older one, which stops at its next checkpoint and changes nothing more.
import { invoke } from "../api/transport";
import type { Project } from "../shared/types";
import { activateOrganisation, type OrgSession } from "../shared/orgSession";
import { resolveWorkspaceKind, type WorkspaceKind } from "../shared/workspace";
import { chatCommands } from "../chat";
import { useConversationStore } from "../shared/conversationStore";
import { knowledgeCommands } from "../knowledge";
import { settingsCommands, useSettingsStore } from "../settings";
import { useProjectStore } from "../shared/projectStore";
import { lastPlace, setPlaceRestored, type Place } from "./lastPlace";

export interface StartupRun {
  cancelled: boolean;
}

const ASK_TITLES: Record<WorkspaceKind, string> = {
  personal: "Ask My Knowledge",
  school: "Ask School Knowledge",
  smb: "Ask Company Knowledge",
  it: "Ask Company Knowledge",
};

export const askKnowledgeTitle = (kind: WorkspaceKind) => ASK_TITLES[kind];

// The page loads its database once for its lifetime; a failure never stops
// the start-up.
let databaseLoad: Promise<void> | null = null;
export function loadDatabaseOnce(): Promise<void> {
  if (!databaseLoad) {
    databaseLoad = invoke("plugin:sql|load", { db: "sqlite:quenza.db" }).then(
      () => undefined,
      (err) => console.warn("initDb failed (non-fatal):", err),
    );
  }
  return databaseLoad;
}

// For tests: the next run loads the database again.
export function resetDatabaseLoad(): void {
  databaseLoad = null;
}

const storedIds = () => new Set(useProjectStore.getState().projects.map((p) => p.id));

// Stores a project listing. A project the store gained while the listing was
// under way (one the user just added) may be missing from it, so it is kept
// in front instead of vanishing from the sidebar.
function storeListedProjects(listed: Project[], before: Set<string>): void {
  const store = useProjectStore.getState();
  const ids = new Set(listed.map((p) => p.id));
  const added = store.projects.filter((p) => !before.has(p.id) && !ids.has(p.id));
  store.setProjects([...added, ...listed]);
}

function activateNewestWhenNone(projects: Project[]): void {
  const store = useProjectStore.getState();
  if (projects.length > 0 && !store.activeProjectId) store.setActiveProject(projects[0].id);
}

export async function runWorkspaceStartup(session: OrgSession | null, run: StartupRun): Promise<void> {
  const database = loadDatabaseOnce();
  if (!session?.orgId) {
    useProjectStore.getState().setProjects([]);
    await database;
    return;
  }
  const orgId = session.orgId;
  // Read before this run changes the stores, which the place follows.
  setPlaceRestored(false);
  const place = lastPlace(orgId);
  let settingsLoad: Promise<void> = Promise.resolve();
  try {
    await activateOrganisation(session);
    if (run.cancelled) return;
    let before = storedIds();
    const projects = await knowledgeCommands.listProjects(orgId);
    if (run.cancelled) return;
    storeListedProjects(projects, before);
    settingsLoad = useSettingsStore.getState().loadSettingsAndAgents();
    const title = askKnowledgeTitle(resolveWorkspaceKind(session));

    let workspace = null;
    try {
      workspace = await knowledgeCommands.ensureCompanyKbWorkspace();
      if (run.cancelled) return;
      if (workspace) {
        const { project, conversationId } = workspace;
        before = storedIds();
        storeListedProjects(await knowledgeCommands.listProjects(orgId), before);
        const listed = await chatCommands.listConversations(project.id);
        if (run.cancelled) return;
        const now = new Date().toISOString();
        const conversations = listed.length
          ? listed
          : [{ id: conversationId, projectId: project.id, title, createdAt: now, updatedAt: now }];
        useConversationStore.getState().setConversations(conversations);
        useProjectStore.getState().setActiveProject(project.id);
        useConversationStore.getState().setActiveConversation(conversationId);
      } else {
        activateNewestWhenNone(projects);
      }
    } catch (err) {
      if (run.cancelled) return;
      console.warn("Shared knowledge workspace setup failed:", err);
      activateNewestWhenNone(projects);
    }

    const reopened = await reopenPlace(place, run);
    if (run.cancelled) return;
    setPlaceRestored(true);
    void companyKnowledgeContinuation(run, { orgId, title, leftActive: useProjectStore.getState().activeProjectId, reopened });
    await Promise.all([database, settingsLoad]);
  } catch (err) {
    if (!run.cancelled) setPlaceRestored(true);
    console.error("Failed to initialize:", err);
  }
}

// Reopens the project and conversation the user had open last, when the
// project still exists; a conversation deleted since leaves the project's
// start-up choice, or its welcome view. True when the place was reopened.
async function reopenPlace(place: Place | null, run: StartupRun): Promise<boolean> {
  if (!place || !useProjectStore.getState().projects.some((p) => p.id === place.projectId)) return false;
  // A project the user chooses meanwhile wins over the stored one.
  const before = useProjectStore.getState().activeProjectId;
  let listed;
  try {
    listed = await chatCommands.listConversations(place.projectId);
  } catch (err) {
    console.warn("Could not reopen the last conversation:", err);
    return false;
  }
  if (run.cancelled || useProjectStore.getState().activeProjectId !== before) return false;
  const conversation = listed.find((c) => c.id === place.conversationId);
  const projects = useProjectStore.getState();
  const conversations = useConversationStore.getState();
  if (!conversation && projects.activeProjectId === place.projectId && conversations.activeConversationId) return true;
  conversations.setConversations(listed);
  projects.setActiveProject(place.projectId);
  conversations.setActiveConversation(conversation ? conversation.id : null);
  return true;
}

interface CompanyKnowledgeOpening {
  orgId: string;
  title: string;
  leftActive: string | null;
  reopened: boolean;
}

// After the shared repository has been brought up to date: open the company
// knowledge conversation, but only while the user has none open and has not
// chosen another project meanwhile (`leftActive` is the project the run left
// active); the sync can take long enough for both. A reopened place is the
// user's own choice too.
async function companyKnowledgeContinuation(run: StartupRun, opening: CompanyKnowledgeOpening): Promise<void> {
  const { orgId, title, leftActive, reopened } = opening;
  const userMoved = () =>
    reopened ||
    Boolean(useConversationStore.getState().activeConversationId) ||
    useProjectStore.getState().activeProjectId !== leftActive;
  try {
    await settingsCommands.initializeKnowledgeBase();
    if (run.cancelled) return;
    const before = storedIds();
    const projects = await knowledgeCommands.listProjects(orgId);
    if (run.cancelled) return;
    storeListedProjects(projects, before);
    const kb = projects.find((p) => p.metadata?.isCompanyKb === true);
    if (!kb || userMoved()) return;
    let conversations = await chatCommands.listConversations(kb.id);
    if (conversations.length === 0) conversations = [await chatCommands.createConversation(kb.id, title)];
    if (run.cancelled || userMoved()) return;
    useConversationStore.getState().setConversations(conversations);
    useProjectStore.getState().setActiveProject(kb.id);
    useConversationStore.getState().setActiveConversation(conversations[0].id);
  } catch (err) {
    console.warn("Company knowledge base startup sync failed:", err);
  }
}
