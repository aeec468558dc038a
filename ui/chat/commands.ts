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

// A chat turn: what goes to `chat_with_claude`, and the handlers of its
// events; only the three last are always listened to.
export interface ChatTurnCall {
  projectId: string;
  conversationId: string;
  prompt: string;
  planningMode?: Opt<boolean>;
  voiceMode?: Opt<boolean>;
  recentTurns?: Opt<RecentTurn[]>;
  onCacheHit?: (hit: QaCacheHit) => void;
  onCitations?: (citations: RagCitation[]) => void;
  onStep?: (step: AgentStep) => void;
  onModel?: (model: ChatModelEvent) => void;
  onChunk: (chunk: string) => void;
  onDone: () => void;
  onError: (error: string) => void;
}

// The events every agent task and feed reports, with the conversation they
// are named after.
export interface AgentHandlers {
  conversationId: string;
  onStep: (step: AgentStep) => void;
  onChunk: (chunk: string) => void;
  onProject: (project: AgentProjectEvent) => void;
  onDone: () => void;
  onError: (error: string) => void;
}

// An agent task or a knowledge feed from a prompt.
export interface AgentTaskCall extends AgentHandlers {
  prompt: string;
  projectId?: Opt<string>;
  onFeedMapConfirm?: (event: FeedMapConfirmEvent) => void;
}

// Local files fed into knowledge, with the note the user wrote beside them.
export interface LocalFilesFeedCall extends AgentHandlers {
  paths: string[];
  projectId?: Opt<string>;
  note?: Opt<string>;
  onModel?: (model: ChatModelEvent) => void;
  onDuplicate?: Opt<string>;
}

// The user's answer to a feed's "where should this go?" question.
export interface FeedMapChoice {
  conversationId: string;
  sourceUrl: string;
  choiceFolder: Opt<string>;
  choiceProjectId: Opt<string>;
  createNew: boolean;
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
  chatWithClaude: (turn: ChatTurnCall): Promise<Unsubscribe> => {
    const { conversationId: id, onCacheHit, onCitations, onStep, onModel, onChunk, onDone, onError } = turn;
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
      projectId: turn.projectId,
      conversationId: id,
      prompt: turn.prompt,
      planningMode: turn.planningMode ?? false,
      voiceMode: turn.voiceMode ?? false,
      recentTurns: orNull(turn.recentTurns),
    });
  },
  runAgentTask: (task: AgentTaskCall): Promise<Unsubscribe> =>
    streamCall(feedSubs(task, feedMapSub(task.conversationId, task.onFeedMapConfirm)), "run_agent_task", {
      conversationId: task.conversationId,
      projectId: orNull(task.projectId),
      prompt: task.prompt,
    }),

  // ---- live context sources
  searchWeb: (query: string) => call<JsonRecord>("search_web", { query }),

  // ---- knowledge feeds
  detectFeedIntent: (prompt: string) => call<boolean>("detect_feed_intent", { prompt }),
  confirmFeedMap: async (choice: FeedMapChoice): Promise<void> => {
    await call("confirm_feed_map", {
      conversationId: choice.conversationId,
      sourceUrl: choice.sourceUrl,
      choiceFolder: orNull(choice.choiceFolder),
      choiceProjectId: orNull(choice.choiceProjectId),
      createNew: choice.createNew,
    });
  },
  cancelFeedMap: async (conversationId: string): Promise<void> => {
    await call("cancel_feed_map", { conversationId });
  },
  feedKnowledgeSource: (feed: AgentTaskCall): Promise<Unsubscribe> =>
    streamCall(feedSubs(feed, feedMapSub(feed.conversationId, feed.onFeedMapConfirm)), "feed_knowledge_source", {
      conversationId: feed.conversationId,
      prompt: feed.prompt,
      projectId: orNull(feed.projectId),
    }),
  feedLocalFiles: (feed: LocalFilesFeedCall): Promise<Unsubscribe> => {
    const { conversationId, onModel } = feed;
    const onModelSub = onModel && sub(`chat-model-${conversationId}`, (p) => onModel(p as ChatModelEvent));
    return streamCall(feedSubs(feed, onModelSub), "feed_local_files", {
      conversationId,
      projectId: orNull(feed.projectId),
      paths: feed.paths,
      note: orNull(feed.note),
      onDuplicate: feed.onDuplicate ?? "keepBoth",
    });
  },
};

const feedMapSub = (id: string, onFeedMapConfirm?: (event: FeedMapConfirmEvent) => void) =>
  onFeedMapConfirm && sub(`feed-map-confirm-${id}`, (p) => onFeedMapConfirm(p as FeedMapConfirmEvent));

// The agent's and the feeds' events: step, chunk and project, the call's one
// optional event, then the two terminal ones.
function feedSubs(handlers: AgentHandlers, optional?: StreamSub): StreamSub[] {
  const { conversationId: id, onStep, onChunk, onProject, onDone, onError } = handlers;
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
