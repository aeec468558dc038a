// Topics, their artifacts and links, and team-collaboration knowledge.
import { call, orNull } from "../api/call";
import type { JsonRecord } from "../shared/types";
import type { KnowledgeArtifact, KnowledgeContext } from "./types";

export interface SaveChatToContextInput {
  projectId: string;
  conversationId: string;
  userText: string;
  assistantText: string;
  contextId?: string | null;
}

export const teamCommands = {
  listContexts: () => call<KnowledgeContext[]>("list_contexts"),
  getCollabSyncCursor: () => call<string | null>("get_collab_sync_cursor"),
  listPendingContextLinks: () => call<JsonRecord[]>("list_pending_context_links"),
  listContextArtifacts: (contextId: string) => call<KnowledgeArtifact[]>("list_context_artifacts", { contextId }),
  confirmContextLink: (linkId: string) => call<JsonRecord>("confirm_context_link", { linkId }),
  rejectContextLink: (linkId: string) => call<null>("reject_context_link", { linkId }),
  renameContext: (contextId: string, name: string) => call<KnowledgeContext>("rename_context", { contextId, name }),
  saveChatToContext: (input: SaveChatToContextInput) =>
    call<JsonRecord>("save_chat_to_context", {
      projectId: input.projectId,
      conversationId: input.conversationId,
      userText: input.userText,
      assistantText: input.assistantText,
      contextId: orNull(input.contextId),
    }),
  strengthenContextFromUsage: (contextId: string) =>
    call<KnowledgeContext>("strengthen_context_from_usage", { contextId }),
  resolveContextsForQuery: (query: string) => call<KnowledgeContext[]>("resolve_contexts_for_query", { query }),
  projectCollabKnowledge: (input: JsonRecord) => call<JsonRecord>("project_collab_knowledge", { input }),
};
