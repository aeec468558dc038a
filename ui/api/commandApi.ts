// One asynchronous method per back-end command. Positional arguments become
// the command's exact key object; an optional argument left out is sent as
// JSON null, never omitted. The client keeps no state, retries nothing and
// sets no time-out; rejections carry the back end's text unchanged.
import { invoke, subscribe, type EventHandler, type Unsubscribe } from "./transport";
import type {
  AgentProjectEvent,
  AgentStep,
  AnalysisProgress,
  AppSettings,
  AvailableAgents,
  ChatModelEvent,
  CompanyKbWorkspace,
  Conversation,
  FeedMapConfirmEvent,
  JsonRecord,
  KbSyncProgress,
  KbSyncStatus,
  KnowledgeDuplicate,
  KnowledgeFile,
  ListedModel,
  NewProject,
  Project,
  QaCacheHit,
  QaCacheStats,
  RagCitation,
  RagIndexStatus,
  RealtimeContextTurn,
  RecentTurn,
  StoredMessage,
} from "./types";
import { streamCall, withKbProgress, type StreamSub } from "./streaming";

type Opt<T> = T | null | undefined;
type ProgressCallback = (progress: KbSyncProgress) => void;
type Bytes = string | Uint8Array | ArrayBuffer;

const orNull = <T>(value: Opt<T>): T | null => (value === undefined ? null : value);

function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(cmd, args);
}

// Raw bytes travel as standard Base64 text; a string is taken as Base64
// already.
export function toBase64(bytes: Bytes): string {
  if (typeof bytes === "string") return bytes;
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < view.length; i += step) {
    binary += String.fromCharCode(...view.subarray(i, i + step));
  }
  return btoa(binary);
}

// The page's message may carry display-only fields; the back end stores
// only these.
function storedMessage(message: StoredMessage): StoredMessage {
  const { id, conversationId, role, content, createdAt, modelLabel } = message;
  const out: StoredMessage = { id, conversationId, role, content, createdAt };
  if (modelLabel !== undefined) out.modelLabel = modelLabel;
  return out;
}

const sub = (event: string, handler: EventHandler): StreamSub => ({ event, handler });

export interface SpeakOptions {
  fast?: boolean | null;
  engine?: "os" | "openai" | null;
}

export interface SaveChatToContextInput {
  projectId: string;
  conversationId: string;
  userText: string;
  assistantText: string;
  contextId?: string | null;
}

export interface FindSimilarInput {
  projectId: string;
  tags?: string[] | null;
  query?: string | null;
  domain?: string | null;
  excludeId?: string | null;
  limit?: number | null;
}

export const commandApi = {
  // ---- workspace records
  listProjects: (orgId?: Opt<string>) => call<Project[]>("list_projects", { orgId: orNull(orgId) }),
  addProject: (project: NewProject) => call<Project>("add_project", { project }),
  setActiveOrg: (orgId: string, segment?: Opt<string>, userId?: Opt<string>, role?: Opt<string>) =>
    call<null>("set_active_org", { orgId, segment: orNull(segment), userId: orNull(userId), role: orNull(role) }),
  clearActiveOrg: () => call<null>("clear_active_org"),
  deleteProject: (id: string) => call<null>("delete_project", { id }),
  updateProjectStatus: (id: string, status: string) => call<null>("update_project_status", { id, status }),
  updateProjectKbFolder: (projectId: string, kbFolderPath?: Opt<string>) =>
    call<null>("update_project_kb_folder", { projectId, kbFolderPath: orNull(kbFolderPath) }),
  listConversations: (projectId: string) => call<Conversation[]>("list_conversations", { projectId }),
  createConversation: (projectId: string, title: string) =>
    call<Conversation>("create_conversation", { projectId, title }),
  updateConversationTitle: (id: string, title: string) =>
    call<Conversation>("update_conversation_title", { id, title }),
  deleteConversation: (id: string) => call<null>("delete_conversation", { id }),
  listMessages: (conversationId: string) => call<StoredMessage[]>("list_messages", { conversationId }),
  saveMessage: (message: StoredMessage) => call<null>("save_message", { message: storedMessage(message) }),

  // ---- application core
  getSettings: () => call<AppSettings>("get_settings"),
  listAvailableModels: () => call<ListedModel[]>("list_available_models"),
  detectAvailableAgents: () => call<AvailableAgents>("detect_available_agents"),
  saveSetting: (key: string, value: string) => call<null>("save_setting", { key, value }),

  // ---- provider clients
  fetchProviderUsage: () => call<JsonRecord[]>("fetch_provider_usage"),

  // ---- knowledge import
  listKnowledgeFiles: (projectId: string) => call<KnowledgeFile[]>("list_knowledge_files", { projectId }),
  readKnowledgeFile: (filepath: string) => call<string>("read_knowledge_file", { filepath }),
  checkKnowledgeDuplicates: (projectId: string, sourcePaths: string[]) =>
    call<KnowledgeDuplicate[]>("check_knowledge_duplicates", { projectId, sourcePaths }),
  importKnowledgeFiles: (projectId: string, sourcePaths: string[], onDuplicate: Opt<string> = "keepBoth") =>
    call<KnowledgeFile[]>("import_knowledge_files", {
      projectId,
      sourcePaths,
      onDuplicate: onDuplicate ?? "keepBoth",
    }),
  saveTempUpload: (bytes: Bytes, filename: string) =>
    call<string>("save_temp_upload", { bytesBase64: toBase64(bytes), filename }),
  saveFileBytes: (path: string, bytes: Bytes) =>
    call<null>("save_file_bytes", { path, bytesBase64: toBase64(bytes) }),

  // ---- retrieval
  getRagStatus: (projectId: string) => call<RagIndexStatus>("get_rag_status", { projectId }),
  reindexRag: (projectId: string) => call<RagIndexStatus>("reindex_rag", { projectId }),
  getQaCacheStats: (projectId: string) => call<QaCacheStats>("get_qa_cache_stats", { projectId }),
  clearQaCache: (projectId: string) => call<QaCacheStats>("clear_qa_cache", { projectId }),
  listQaCache: (projectId: string) => call<JsonRecord[]>("list_qa_cache", { projectId }),

  // ---- chat turn and agent (streaming)
  chatWithClaude: (
    projectId: string,
    conversationId: string,
    prompt: string,
    onChunk: (chunk: string) => void,
    onDone: () => void,
    onError: (error: string) => void,
    onCacheHit?: (hit: QaCacheHit) => void,
    onCitations?: (citations: RagCitation[]) => void,
    planningMode: Opt<boolean> = false,
    onStep?: (step: AgentStep) => void,
    voiceMode: Opt<boolean> = false,
    recentTurns?: Opt<RecentTurn[]>,
    onModel?: (model: ChatModelEvent) => void,
  ): Promise<Unsubscribe> => {
    const id = conversationId;
    const subs: StreamSub[] = [];
    if (onCacheHit) subs.push(sub(`qa-cache-hit-${id}`, (p) => onCacheHit(p as QaCacheHit)));
    if (onCitations) subs.push(sub(`rag-citations-${id}`, (p) => onCitations(p as RagCitation[])));
    if (onStep) subs.push(sub(`agent-step-${id}`, (p) => onStep(p as AgentStep)));
    if (onModel) subs.push(sub(`chat-model-${id}`, (p) => onModel(p as ChatModelEvent)));
    subs.push(
      sub(`claude-chunk-${id}`, (p) => onChunk(p as string)),
      { event: `claude-done-${id}`, handler: () => onDone(), terminal: true },
      { event: `claude-error-${id}`, handler: (p) => onError(p as string), terminal: true },
    );
    return streamCall(subs, "chat_with_claude", {
      projectId,
      conversationId,
      prompt,
      planningMode: planningMode ?? false,
      voiceMode: voiceMode ?? false,
      recentTurns: orNull(recentTurns),
    });
  },
  runAgentTask: (
    conversationId: string,
    projectId: Opt<string>,
    prompt: string,
    onStep: (step: AgentStep) => void,
    onChunk: (chunk: string) => void,
    onProject: (project: AgentProjectEvent) => void,
    onDone: () => void,
    onError: (error: string) => void,
    onFeedMapConfirm?: (event: FeedMapConfirmEvent) => void,
  ): Promise<Unsubscribe> =>
    streamCall(
      feedSubs(conversationId, onStep, onChunk, onProject, onDone, onError, onFeedMapConfirm),
      "run_agent_task",
      { conversationId, projectId: orNull(projectId), prompt },
    ),

  // ---- live context sources
  searchWeb: (query: string) => call<JsonRecord>("search_web", { query }),

  // ---- repository analysis and knowledge feed
  analyzeProject: (
    projectId: string,
    onProgress: (progress: AnalysisProgress) => void,
    onDone: () => void,
  ): Promise<Unsubscribe> =>
    streamCall(
      [
        sub(`analysis-progress-${projectId}`, (p) => onProgress(p as AnalysisProgress)),
        { event: `analysis-done-${projectId}`, handler: () => onDone(), terminal: true },
      ],
      "analyze_project",
      { projectId },
    ),
  cancelAnalysis: (projectId: string) => call<null>("cancel_project_analysis", { projectId }),
  detectFeedIntent: (prompt: string) => call<boolean>("detect_feed_intent", { prompt }),
  confirmFeedMap: async (
    conversationId: string,
    sourceUrl: string,
    choiceFolder: Opt<string>,
    choiceProjectId: Opt<string>,
    createNew: boolean,
  ): Promise<void> => {
    await call("confirm_feed_map", {
      conversationId,
      sourceUrl,
      choiceFolder: orNull(choiceFolder),
      choiceProjectId: orNull(choiceProjectId),
      createNew,
    });
  },
  cancelFeedMap: async (conversationId: string): Promise<void> => {
    await call("cancel_feed_map", { conversationId });
  },
  feedKnowledgeSource: (
    conversationId: string,
    prompt: string,
    projectId: Opt<string>,
    onStep: (step: AgentStep) => void,
    onChunk: (chunk: string) => void,
    onProject: (project: AgentProjectEvent) => void,
    onDone: () => void,
    onError: (error: string) => void,
    onFeedMapConfirm?: (event: FeedMapConfirmEvent) => void,
  ): Promise<Unsubscribe> =>
    streamCall(
      feedSubs(conversationId, onStep, onChunk, onProject, onDone, onError, onFeedMapConfirm),
      "feed_knowledge_source",
      { conversationId, prompt, projectId: orNull(projectId) },
    ),
  feedLocalFiles: (
    conversationId: string,
    paths: string[],
    projectId: Opt<string>,
    note: Opt<string>,
    onStep: (step: AgentStep) => void,
    onChunk: (chunk: string) => void,
    onProject: (project: AgentProjectEvent) => void,
    onDone: () => void,
    onError: (error: string) => void,
    onModel?: (model: ChatModelEvent) => void,
    onDuplicate: Opt<string> = "keepBoth",
  ): Promise<Unsubscribe> => {
    const id = conversationId;
    const subs: StreamSub[] = [
      sub(`agent-step-${id}`, (p) => onStep(p as AgentStep)),
      sub(`claude-chunk-${id}`, (p) => onChunk(p as string)),
      sub(`agent-project-${id}`, (p) => onProject(p as AgentProjectEvent)),
    ];
    if (onModel) subs.push(sub(`chat-model-${id}`, (p) => onModel(p as ChatModelEvent)));
    subs.push(
      { event: `claude-done-${id}`, handler: () => onDone(), terminal: true },
      { event: `claude-error-${id}`, handler: (p) => onError(p as string), terminal: true },
    );
    return streamCall(subs, "feed_local_files", {
      conversationId,
      projectId: orNull(projectId),
      paths,
      note: orNull(note),
      onDuplicate: onDuplicate ?? "keepBoth",
    });
  },

  // ---- shared knowledge repository
  getKbReuseStatus: (projectId: string) => call<JsonRecord>("get_kb_reuse_status", { projectId }),
  readKbFile: (relativePath: string) => call<string>("read_kb_file", { relativePath }),
  listKbFiles: (folderPrefix?: Opt<string>) =>
    call<JsonRecord[]>("list_kb_files", { folderPrefix: orNull(folderPrefix) }),
  getKbSyncStatus: () => call<KbSyncStatus>("get_kb_sync_status"),
  clearKnowledgeRepo: () => call<KbSyncStatus>("clear_knowledge_repo"),
  ensureCompanyKbWorkspace: () => call<CompanyKbWorkspace | null>("ensure_company_kb_workspace"),
  initializeKnowledgeBase: () => call<KbSyncStatus>("initialize_knowledge_base"),
  syncKnowledgeRepo: (onProgress?: ProgressCallback) =>
    withKbProgress<KbSyncStatus>("sync_knowledge_repo", {}, onProgress),
  deleteKbFiles: (relativePaths: string[], onProgress?: ProgressCallback) =>
    withKbProgress<JsonRecord>("delete_kb_files", { relativePaths }, onProgress),
  publishMemoryToKb: (projectId: string, onProgress?: ProgressCallback) =>
    withKbProgress<JsonRecord>("publish_memory_to_kb", { projectId }, onProgress),
  publishNoteToKb: (
    projectId: string,
    title: string,
    noteType: string,
    content: string,
    onProgress?: ProgressCallback,
  ) => withKbProgress<JsonRecord>("publish_note_to_kb", { projectId, title, noteType, content }, onProgress),
  importKbToMemory: (projectId: string, onProgress?: ProgressCallback) =>
    withKbProgress<JsonRecord>("import_kb_to_memory", { projectId }, onProgress),

  // ---- context intelligence
  listContexts: () => call<JsonRecord[]>("list_contexts"),
  getCollabSyncCursor: () => call<string | null>("get_collab_sync_cursor"),
  listPendingContextLinks: () => call<JsonRecord[]>("list_pending_context_links"),
  listContextArtifacts: (contextId: string) => call<JsonRecord[]>("list_context_artifacts", { contextId }),
  confirmContextLink: (linkId: string) => call<JsonRecord>("confirm_context_link", { linkId }),
  rejectContextLink: (linkId: string) => call<null>("reject_context_link", { linkId }),
  renameContext: (contextId: string, name: string) => call<JsonRecord>("rename_context", { contextId, name }),
  saveChatToContext: (input: SaveChatToContextInput) =>
    call<JsonRecord>("save_chat_to_context", {
      projectId: input.projectId,
      conversationId: input.conversationId,
      userText: input.userText,
      assistantText: input.assistantText,
      contextId: orNull(input.contextId),
    }),
  strengthenContextFromUsage: (contextId: string) =>
    call<JsonRecord>("strengthen_context_from_usage", { contextId }),
  resolveContextsForQuery: (query: string) => call<JsonRecord[]>("resolve_contexts_for_query", { query }),
  projectCollabKnowledge: (input: JsonRecord) => call<JsonRecord>("project_collab_knowledge", { input }),

  // ---- voice
  speakText: (text: string, gender: string, options: SpeakOptions = {}) =>
    call<null>("speak_text", { text, gender, fast: orNull(options.fast), engine: orNull(options.engine) }),
  stopSpeaking: () => call<null>("stop_speaking"),
  realtimeWsInterrupt: () => call<null>("realtime_ws_interrupt"),
  realtimeWsStop: () => call<null>("realtime_ws_stop"),
  transcribeAudio: (audio: Bytes, mimeType?: Opt<string>) =>
    call<string>("transcribe_audio", { audioBase64: toBase64(audio), mimeType: orNull(mimeType) }),
  realtimeWsStart: (projectId?: Opt<string>, voice?: Opt<string>, idleSecs?: Opt<number>, maxMins?: Opt<number>) =>
    call<null>("realtime_ws_start", {
      projectId: orNull(projectId),
      voice: orNull(voice),
      idleSecs: orNull(idleSecs),
      maxMins: orNull(maxMins),
    }),
  realtimeWsAppendAudio: (audio: Bytes) => call<null>("realtime_ws_append_audio", { audioBase64: toBase64(audio) }),
  realtimeWsSeedContext: (turns: RealtimeContextTurn[]) => call<null>("realtime_ws_seed_context", { turns }),
  realtimeAskKnowledge: (projectId: string, question: string) =>
    call<string>("realtime_ask_knowledge", { projectId, question }),

  // ---- practice journal
  createJournalEntry: (input: JsonRecord) => call<JsonRecord>("create_journal_entry", { input }),
  updateJournalEntry: (input: JsonRecord) => call<JsonRecord>("update_journal_entry", { input }),
  listJournalEntries: (projectId: string, domain?: Opt<string>, limit?: Opt<number>) =>
    call<JsonRecord[]>("list_journal_entries", { projectId, domain: orNull(domain), limit: orNull(limit) }),
  updateJournalOutcome: (entryId: string, outcome: string) =>
    call<JsonRecord>("update_journal_outcome", { entryId, outcome }),
  deleteJournalEntry: (entryId: string) => call<null>("delete_journal_entry", { entryId }),
  getJournalStats: (projectId: string) => call<JsonRecord>("get_journal_stats", { projectId }),
  getJournalScorecard: (projectId: string) => call<JsonRecord>("get_journal_scorecard", { projectId }),
  listJournalVaultAssets: (projectId: string) => call<JsonRecord[]>("list_journal_vault_assets", { projectId }),
  getJournalPatterns: (projectId: string, minSamples?: Opt<number>) =>
    call<JsonRecord[]>("get_journal_patterns", { projectId, minSamples: orNull(minSamples) }),
  readJournalImageDataUrl: (path: string) => call<string>("read_journal_image_data_url", { path }),
  readJournalTextFile: (path: string) => call<string>("read_journal_text_file", { path }),
  findSimilarJournalEntries: (input: FindSimilarInput) =>
    call<JsonRecord[]>("find_similar_journal_entries", {
      projectId: input.projectId,
      tags: orNull(input.tags),
      query: orNull(input.query),
      domain: orNull(input.domain),
      excludeId: orNull(input.excludeId),
      limit: orNull(input.limit),
    }),

  // ---- trading coach
  upsertPracticeStrategy: (input: JsonRecord) => call<JsonRecord>("upsert_practice_strategy", { input }),
  evaluatePlaybookAssist: (input: JsonRecord) => call<JsonRecord>("evaluate_playbook_assist", { input }),
  listPracticeStrategies: (projectId: string) => call<JsonRecord[]>("list_practice_strategies", { projectId }),
  getActivePracticeStrategy: (projectId: string) =>
    call<JsonRecord | null>("get_active_practice_strategy", { projectId }),
  clearPracticeStrategies: (projectId: string) => call<number>("clear_practice_strategies", { projectId }),
  deletePracticeStrategy: (projectId: string, strategyId: string) =>
    call<null>("delete_practice_strategy", { projectId, strategyId }),
  fetchMarketQuote: (symbol: string) => call<JsonRecord>("fetch_market_quote", { symbol }),
  fetchMarketQuotes: (symbols: string[]) => call<JsonRecord[]>("fetch_market_quotes", { symbols }),
  listPlaybookAssists: (projectId: string, limit?: Opt<number>) =>
    call<JsonRecord[]>("list_playbook_assists", { projectId, limit: orNull(limit) }),
  updatePlaybookAssistOutcome: (assistId: string, outcome: string) =>
    call<null>("update_playbook_assist_outcome", { assistId, outcome }),

  // ---- events without a command: feed-done, analysis-log-<id>,
  // context-match-attached, realtime-event and the talk-orb events.
  on: (event: string, handler: EventHandler): Promise<Unsubscribe> => subscribe(event, handler),
};

export type CommandApi = typeof commandApi;

function feedSubs(
  id: string,
  onStep: (step: AgentStep) => void,
  onChunk: (chunk: string) => void,
  onProject: (project: AgentProjectEvent) => void,
  onDone: () => void,
  onError: (error: string) => void,
  onFeedMapConfirm?: (event: FeedMapConfirmEvent) => void,
): StreamSub[] {
  const subs: StreamSub[] = [
    sub(`agent-step-${id}`, (p) => onStep(p as AgentStep)),
    sub(`claude-chunk-${id}`, (p) => onChunk(p as string)),
    sub(`agent-project-${id}`, (p) => onProject(p as AgentProjectEvent)),
  ];
  if (onFeedMapConfirm) subs.push(sub(`feed-map-confirm-${id}`, (p) => onFeedMapConfirm(p as FeedMapConfirmEvent)));
  subs.push(
    { event: `claude-done-${id}`, handler: () => onDone(), terminal: true },
    { event: `claude-error-${id}`, handler: (p) => onError(p as string), terminal: true },
  );
  return subs;
}
