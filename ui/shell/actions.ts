// Shell actions used by the header, the menu and other views.
import { chatCommands, emptyChatTitle, isPlaceholderTitle } from "../chat";
import { useConversationStore } from "../shared/conversationStore";
import { useProjectStore } from "../shared/projectStore";
import { useOrgSessionStore } from "../shared/orgSession";
import type { Conversation } from "../shared/types";
import { useLayoutStore, type RightTab } from "../shared/layoutStore";

export function openAddProjectOrUpload(): void {
  const layout = useLayoutStore.getState();
  if (useOrgSessionStore.getState().isBusinessUi()) layout.openBusinessUploadModal();
  else layout.openAddProjectModal();
}

// Opens the knowledge panel on one of its tabs.
export function openKnowledgePanel(tab: RightTab): void {
  const layout = useLayoutStore.getState();
  layout.setRightPanelOpen(true);
  layout.setRightTab(tab);
}

// A press while a new conversation is still being created waits for that
// one instead of creating a second empty conversation.
let pending: { projectId: string; created: Promise<Conversation | null> } | null = null;

export async function newConversation(): Promise<void> {
  const projectId = useProjectStore.getState().activeProjectId;
  if (!projectId) {
    openAddProjectOrUpload();
    return;
  }
  if (pending && pending.projectId === projectId) {
    const created = await pending.created;
    if (created) useConversationStore.getState().setActiveConversation(created.id);
    return;
  }
  const store = useConversationStore.getState();
  const empty = store.conversations.find(
    (c) => c.projectId === projectId && isPlaceholderTitle(c.title) && (store.messages[c.id]?.length ?? 0) === 0,
  );
  if (empty) {
    store.setActiveConversation(empty.id);
    return;
  }
  const created = chatCommands
    .createConversation(projectId, emptyChatTitle())
    .then((conversation) => {
      const s = useConversationStore.getState();
      s.addConversation(conversation);
      s.setActiveConversation(conversation.id);
      return conversation;
    })
    .catch((err) => {
      console.error("Failed to create conversation:", err);
      return null;
    });
  pending = { projectId, created };
  try {
    await created;
  } finally {
    pending = null;
  }
}

// Lists the conversations of a project that became active; a failure keeps
// the list as it is.
export async function loadProjectConversations(projectId: string): Promise<void> {
  try {
    const conversations = await chatCommands.listConversations(projectId);
    if (useProjectStore.getState().activeProjectId === projectId) {
      useConversationStore.getState().setConversations(conversations);
    }
  } catch (err) {
    console.error(err);
  }
}
