// Conversations and messages, the chat turn, the agent, web search and the
// knowledge feeds started from chat.
import { call, orNull, sub, type Opt } from "../api/call";
import { streamCall, type StreamSub } from "../api/streaming";
import type { Unsubscribe } from "../api/events";
import type { AgentProjectEvent, AgentStep, ChatModelEvent, FeedMapConfirmEvent, QaCacheHit, RecentTurn } from "./types";
import type { Conversation, JsonRecord, RagCitation, StoredMessage } from "../shared/types";

// The page's message may carry display-only fields; the back end stores
// only these.
function storedMessage(message: StoredMessage): StoredMessage {
  const { id, conversationId, role, content, createdAt, modelLabel } = message;
  const out: StoredMessage = { id, conversationId, role, content, createdAt };
  if (modelLabel !== undefined) out.modelLabel = modelLabel;
  return out;
}

export const chatCommands = {
  // ---- conversations and messages
  listConversations: (projectId: string) => call<Conversation[]>("list_conversations", { projectId }),
  createConversation: (projectId: string, title: string) =>
    call<Conversation>("create_conversation", { projectId, title }),
  updateConversationTitle: (id: string, title: string) =>
    call<Conversation>("update_conversation_title", { id, title }),
  deleteConversation: (id: string) => call<null>("delete_conversation", { id }),
  listMessages: (conversationId: string) => call<StoredMessage[]>("list_messages", { conversationId }),
  // With `citations` the answer's sources are stored with it (an empty list
  // removes them); without, the stored ones stay.
  saveMessage: (message: StoredMessage, citations?: RagCitation[]) =>
    call<null>("save_message", { message: citations ? { ...storedMessage(message), citations } : storedMessage(message) }),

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
      feedSubs(conversationId, onStep, onChunk, onProject, onDone, onError, feedMapSub(conversationId, onFeedMapConfirm)),
      "run_agent_task",
      { conversationId, projectId: orNull(projectId), prompt },
    ),

  // ---- live context sources
  searchWeb: (query: string) => call<JsonRecord>("search_web", { query }),

  // ---- knowledge feeds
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
      feedSubs(conversationId, onStep, onChunk, onProject, onDone, onError, feedMapSub(conversationId, onFeedMapConfirm)),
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
    const onModelSub = onModel && sub(`chat-model-${conversationId}`, (p) => onModel(p as ChatModelEvent));
    const subs = feedSubs(conversationId, onStep, onChunk, onProject, onDone, onError, onModelSub);
    return streamCall(subs, "feed_local_files", {
      conversationId,
      projectId: orNull(projectId),
      paths,
      note: orNull(note),
      onDuplicate: onDuplicate ?? "keepBoth",
    });
  },
};

const feedMapSub = (id: string, onFeedMapConfirm?: (event: FeedMapConfirmEvent) => void) =>
  onFeedMapConfirm && sub(`feed-map-confirm-${id}`, (p) => onFeedMapConfirm(p as FeedMapConfirmEvent));

// The agent's and the feeds' events: step, chunk and project, the call's one
// optional event, then the two terminal ones.
function feedSubs(
  id: string,
  onStep: (step: AgentStep) => void,
  onChunk: (chunk: string) => void,
  onProject: (project: AgentProjectEvent) => void,
  onDone: () => void,
  onError: (error: string) => void,
  optional?: StreamSub,
): StreamSub[] {
  const subs: StreamSub[] = [
    sub(`agent-step-${id}`, (p) => onStep(p as AgentStep)),
    sub(`claude-chunk-${id}`, (p) => onChunk(p as string)),
    sub(`agent-project-${id}`, (p) => onProject(p as AgentProjectEvent)),
  ];
  if (optional) subs.push(optional);
  subs.push(
    { event: `claude-done-${id}`, handler: () => onDone(), terminal: true },
    { event: `claude-error-${id}`, handler: (p) => onError(p as string), terminal: true },
  );
  return subs;
}
