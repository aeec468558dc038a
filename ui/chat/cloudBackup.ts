// The answer's backup line: after a turn that fed files into a personal
// workspace's project, the project is copied into the cloud vault and the
// answer says how that went.
import { useConversationStore } from "../shared/conversationStore";
import { useOrgSessionStore } from "../shared/orgSession";
import { applyBackupStatus, backupStatusLine, syncProjectKnowledgeToOrgVault } from "../team";
import { chatCommands } from "./commands";

export type UpdateMessage = (conversationId: string, messageId: string, content: string) => void;

// In a personal workspace, after a turn that fed files into the project:
// the answer's status line becomes the real backup result.
export async function annotateCloudBackup(
  conversationId: string,
  messageId: string,
  projectId: string,
  updateMessage: UpdateMessage = useConversationStore.getState().replaceMessageContent,
): Promise<void> {
  const find = () => useConversationStore.getState().messages[conversationId]?.find((m) => m.id === messageId);
  if (!find()?.content.trim()) return;
  if (useOrgSessionStore.getState().session?.segment !== "personal") return;
  let line: string;
  try {
    line = backupStatusLine({ result: await syncProjectKnowledgeToOrgVault(projectId) });
  } catch (err) {
    line = backupStatusLine({ error: err });
  }
  const current = find();
  if (!current) return;
  const next = applyBackupStatus(current.content, line);
  if (next === current.content) return;
  updateMessage(conversationId, messageId, next);
  // Re-saved with its own time and model label: a fresh time would move the
  // answer below a question asked meanwhile, and the upsert would drop the label.
  await chatCommands.saveMessage({
    id: messageId,
    conversationId,
    role: "assistant",
    content: next,
    createdAt: current.createdAt,
    ...(current.modelLabel ? { modelLabel: current.modelLabel } : {}),
  });
}
