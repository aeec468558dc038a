// The team's public entry: the team chat, topics and vault views the shell
// places, its command slice and the vault copies other features ask for.
export { GroupingNotice } from "./GroupingNotice";
export { KnowledgeStorage } from "./KnowledgeStorage";
export { TeamChat } from "./TeamChat";
export { TopicsPanel } from "./TopicsPanel";
export { VaultPanel } from "./VaultPanel";
export { teamCommands } from "./commands";
export { applyBackupStatus, backupStatusLine, businessUploadVault, copyToVaultInBackground, syncProjectKnowledgeToOrgVault } from "./vault";
