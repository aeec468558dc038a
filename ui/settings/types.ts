// Settings, the listed models, the detected runners and the shared
// knowledge repository's connection, as the back end sends them.

export interface AppSettings {
  claudeCliPath: string | null;
  confluenceBaseUrl: string | null;
  confluenceToken: string | null;
  defaultMemoryPath: string | null;
  theme: string;
  agentMode: string;
  customModels: unknown;
  voiceGender: string | null;
  voiceEngine: string | null;
  openaiApiKey: string | null;
  anthropicApiKey: string | null;
  googleApiKey: string | null;
  tavilyApiKey: string | null;
  webSearchEnabled: boolean | null;
  agenticMode: boolean | null;
  teamMemberMode: boolean | null;
  knowledgeRepoUrl: string | null;
  knowledgeRepoBranch: string | null;
  readMode: boolean | null;
  planningMode: boolean | null;
  realtimeTalk: boolean | null;
  talkIdleSecs: number | null;
  talkMaxMins: number | null;
  talkDefaultPtt: boolean | null;
  realtimeVoice: string | null;
  contextProfile: string | null;
  ctxHistoryTurns: number | null;
  ctxRagChars: number | null;
  ctxMaxOutputTokens: number | null;
  liveMarketEnabled: boolean | null;
}

export interface ListedModel {
  id: string;
  name: string;
  badge: string;
  description: string;
  provider: string;
}

export interface AvailableAgents {
  claudeCli: boolean;
  geminiCli: boolean;
  ollamaCli: boolean;
  openai: boolean;
  anthropic: boolean;
  google: boolean;
}

export interface KbSyncStatus {
  repoUrl: string | null;
  branch: string;
  localPath: string;
  lastSyncedAt: string | null;
  fileCount: number;
  lastMessage: string;
  syncing: boolean;
  // Copies of unpushed work kept beside the local clone.
  backups?: number;
}
