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
  // Listed with an answer saved with its sources.
  citations?: RagCitation[];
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
  // The file an import converted into this one ("report.pdf"), when known.
  sourceName?: string | null;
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

// The payload of `realtime-event`; every field but `type` may be absent.
export interface RealtimeUiEvent {
  type: string;
  phase?: string;
  text?: string;
  role?: "user" | "assistant";
  finalTranscript?: boolean;
  data?: string;
  message?: string;
}

export type RecentTurn = [string, string];

// ---- practice journal and trading coach

export interface JournalMediaSlot {
  path: string;
  role: string;
  label: string;
  title: string | null;
  originalName: string | null;
  capturedAt: string | null;
}

export interface JournalEntry {
  id: string;
  projectId: string;
  domain: string;
  title: string;
  notes: string;
  outcome: string | null;
  tags: string[];
  mediaPaths: string[];
  mediaSlots: JournalMediaSlot[];
  strategyId: string | null;
  expiration: string | null;
  tradeWayId: string | null;
  knowledgePath: string;
  entryDate: string;
  createdAt: string;
  updatedAt: string;
}

export interface DomainCount {
  domain: string;
  count: number;
}

export interface JournalStats {
  total: number;
  success: number;
  fail: number;
  mixed: number;
  skip: number;
  unrated: number;
  byDomain: DomainCount[];
  recentTags: string[];
}

export interface PatternStat {
  key: string;
  kind: string;
  total: number;
  success: number;
  fail: number;
  mixed: number;
  skip: number;
  unrated: number;
  hitRate: number | null;
}

export interface PeriodStats {
  label: string;
  startDate: string;
  endDate: string;
  entries: number;
  success: number;
  fail: number;
  mixed: number;
  skip: number;
  unrated: number;
  hitRate: number | null;
}

export interface JournalScorecard {
  thisWeek: PeriodStats;
  lastWeek: PeriodStats;
  streakDays: number;
  bestTag: PatternStat | null;
  worstTag: PatternStat | null;
  habitTips: string[];
  reviewPrompt: string;
}

export interface StrategySlot {
  role: string;
  label: string;
  title: string;
}

export interface SessionWindow {
  label: string;
  start: string;
  end: string;
  priority: number;
}

export interface TradeWay {
  id: string;
  name: string;
  rules: string;
}

export interface StrategySample {
  id: string;
  wayId: string;
  role: string;
  label: string;
  title: string | null;
  path: string;
  note: string | null;
  visionSummary: string | null;
  originalName: string | null;
}

export interface PracticeStrategy {
  id: string;
  projectId: string;
  name: string;
  domain: string;
  rules: string;
  slots: StrategySlot[];
  timezone: string;
  sessions: SessionWindow[];
  tradeWays: TradeWay[];
  samples: StrategySample[];
  active: boolean;
  createdAt: string;
  updatedAt: string;
}

export interface PlaybookAssistResult {
  id: string;
  projectId: string;
  query: string;
  tags: string[];
  confidence: string;
  stance: string;
  lean: string;
  suggestedExpiration: string | null;
  summary: string;
  [key: string]: unknown;
}

export interface MarketQuote {
  symbol: string;
  display: string;
  price: number;
  changePct: number | null;
  [key: string]: unknown;
}

// A topic of context intelligence.
export interface KnowledgeContext {
  id: string;
  orgId: string;
  name: string;
  aliases: string[];
  summary: string;
  status: string;
  artifactCount: number;
  createdAt: string;
  updatedAt: string;
}

// An item grouped into topics: an imported file, an image or a saved chat.
export interface KnowledgeArtifact {
  id: string;
  orgId: string;
  projectId: string | null;
  kind: "document" | "image" | "chat_summary" | string;
  title: string;
  sourcePath: string | null;
  contentPreview: string;
  createdAt: string;
  updatedAt: string;
}

// The payload of `context-match-attached`: an item attached to a topic on
// the back end's own judgement.
export interface AttachedMatchEvent {
  linkId: string;
  contextId: string;
  contextName: string;
  artifactId: string;
  artifactTitle: string;
  score: number;
}
