// Settings, the model list, the detected runners, provider usage and the
// connection to the shared knowledge repository (its status, sync and clear).
import { call } from "../api/call";
import { withKbProgress, type KbSyncProgress } from "../api/streaming";
import { sessionCommands } from "../shared/sessionCommands";
import type { JsonRecord } from "../shared/types";
import type { AppSettings, AvailableAgents, KbSyncStatus, ListedModel } from "./types";

export const settingsCommands = {
  getSettings: () => call<AppSettings>("get_settings"),
  listAvailableModels: () => call<ListedModel[]>("list_available_models"),
  detectAvailableAgents: () => call<AvailableAgents>("detect_available_agents"),
  saveSetting: sessionCommands.saveSetting,
  fetchProviderUsage: () => call<JsonRecord[]>("fetch_provider_usage"),

  // ---- shared knowledge repository
  getKbSyncStatus: () => call<KbSyncStatus>("get_kb_sync_status"),
  clearKnowledgeRepo: () => call<KbSyncStatus>("clear_knowledge_repo"),
  initializeKnowledgeBase: () => call<KbSyncStatus>("initialize_knowledge_base"),
  syncKnowledgeRepo: (onProgress?: (progress: KbSyncProgress) => void) =>
    withKbProgress<KbSyncStatus>("sync_knowledge_repo", {}, onProgress),
};
