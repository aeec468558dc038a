// Records exchanged with the back end, with the field names it sends.
// Records that no view reads yet are kept open (`JsonRecord`) until a view
// needs their fields.

export type JsonRecord = Record<string, unknown>;

export interface ProjectMetadata {
  isCompanyKb?: boolean;
  kbFolderPath?: string;
  [key: string]: unknown;
}

export interface Project {
  id: string;
  name: string;
  type: string;
  url: string | null;
  localPath: string | null;
  memoryPath: string | null;
  status: string;
  lastAnalyzedAt: string | null;
  createdAt: string;
  metadata?: ProjectMetadata | null;
  orgId: string | null;
}

export interface NewProject {
  name: string;
  type: string;
  url?: string | null;
  localPath?: string | null;
  memoryPath?: string | null;
  orgId?: string | null;
}

export interface Conversation {
  id: string;
  projectId: string;
  title: string;
  createdAt: string;
  updatedAt: string;
  userId?: string;
}

export interface RagCitation {
  source: string;
  sourcePath: string;
  heading: string;
  score: number;
}

// A message as the back end stores it.
export interface StoredMessage {
  id: string;
  conversationId: string;
  role: "user" | "assistant";
  content: string;
  createdAt: string;
  modelLabel?: string;
}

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

export interface KnowledgeFile {
  id: string;
  projectId: string;
  filename: string;
  filepath: string;
  category: string | null;
  wordCount: number | null;
  updatedAt: string;
  addedByUserId: string | null;
}

export interface KnowledgeDuplicate {
  sourcePath: string;
  sourceName: string;
  existingNames: string[];
}

export interface RagIndexStatus {
  chunkCount: number;
  projectChunks: number;
  companyKbChunks: number;
  codeChunks: number;
  message: string;
}

export interface QaCacheStats {
  entryCount: number;
  totalHits: number;
  message: string;
}

export interface QaCacheHit {
  cached: boolean;
  entryId: string | null;
  answer: string;
  matchedQuestion: string | null;
  similarity: number;
  message: string;
}

export interface ChatModelEvent {
  label: string;
  id: string;
  provider: string;
}

// The page's one progress record for agent and feed work.
export interface AgentStep {
  step: string;
  message: string;
  progress: number;
  total: number;
}

export interface AgentProjectEvent {
  projectId: string;
  projectName: string;
}

export interface FeedMapCandidate {
  folder: string;
  slug: string;
  projectId: string | null;
  projectName: string | null;
  score: number;
}

export interface FeedMapConfirmEvent {
  needsConfirm: boolean;
  sourceUrl: string;
  sourceType: string;
  sourceSlug: string;
  proposedFolder: string;
  proposedScore: number;
  candidates: FeedMapCandidate[];
  createNewFolder: string;
}

export interface AnalysisProgress {
  step: string;
  progress: number;
  total: number;
  message: string;
}

export interface KbSyncProgress {
  step: string;
  message: string;
}

export interface KbSyncStatus {
  repoUrl: string | null;
  branch: string;
  localPath: string;
  lastSyncedAt: string | null;
  fileCount: number;
  lastMessage: string;
  syncing: boolean;
}

export interface KbFile {
  id: string;
  relativePath: string;
  filepath: string;
  category: string | null;
  wordCount: number | null;
  updatedAt: string | null;
}

export interface KbDeleteResult {
  deleted: number;
  paths: string[];
  committed: boolean;
  pushed: boolean;
  message: string;
}

export interface KbPublishResult {
  folder: string;
  filesCopied: number;
  committed: boolean;
  pushed: boolean;
  message: string;
}

export interface KbNotePublishResult {
  relativePath: string;
  folder: string;
  noteType: string;
  committed: boolean;
  pushed: boolean;
  message: string;
}

export interface KbReuseStatus {
  configured: boolean;
  folder: string;
  fileCount: number;
  hasDocs: boolean;
  message: string;
}

export interface CompanyKbWorkspace {
  project: Project;
  conversationId: string;
}

export interface RealtimeContextTurn {
  role: "user" | "assistant";
  text: string;
}

export type RecentTurn = [string, string];
