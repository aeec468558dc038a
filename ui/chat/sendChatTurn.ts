// One chat turn, from the user's prompt to the saved answer. The back end
// streams the answer as events of the conversation; the page makes and
// saves both messages and gives up after a time-out. One turn at a time:
// every way a turn ends drops its subscriptions, so no handler of an ended
// turn sees a later turn's events.
import type { Unsubscribe } from "../api/events";
import type { AgentProjectEvent, AgentStep, ChatModelEvent, FeedMapConfirmEvent, QaCacheHit, RecentTurn } from "./types";
import type { RagCitation } from "../shared/types";
import { useOrgSessionStore } from "../shared/orgSession";
import { knowledgeCommands } from "../knowledge";
import { useProjectStore } from "../shared/projectStore";
import { useSettingsStore } from "../settings";
import { newId } from "../util/ids";
import { chatCommands } from "./commands";
import { useConversationStore } from "../shared/conversationStore";
import type { Message } from "../shared/message";
import { autoTitle } from "./titles";
import { useTurnStore } from "./turnStore";
import { annotateCloudBackup } from "./cloudBackup";
import { applyAnswerChunk, askScope, endFeedState, resetNarration, startLinkFeed, switchToFedProjectChat, type FeedTurn } from "./feeds";
import { readAloud } from "./readAloud";
import {
  abandonLiveTurn,
  appendToAnswer,
  beginTurn,
  claimLiveTurn,
  ERROR_PREFIX,
  nextMessageTime,
  releaseLiveTurn,
  TIMED_OUT,
  type LiveTurn,
} from "./turnLife";

export { ERROR_PREFIX, TIMED_OUT, errorText, hasLiveTurn, nextMessageTime, resetLiveTurn } from "./turnLife";

// The back end ends a command-line assistant that stays silent for 90 s
// (kRunnerSilenceBound beside kPageAnswerWait in src/chat/runner.hpp), so
// that after one hung assistant the next one still answers inside this wait.
export const ANSWER_TIMEOUT_MS = 180_000;
export const AGENTIC_TIMEOUT_MS = 300_000;
export const RECENT_TURNS = 12;
export const VOICE_WAIT_MS = 45_000;
export const VOICE_WAIT_STEP_MS = 120;
export const STOPPED_MS = 1500;

export const NO_PROJECT_FOR_TALK = "Select or create a project before using Talk mode.";

const LINK = /https?:\/\/\S/i;

export interface SendOptions {
  fromVoice?: boolean;
}

// The earlier non-empty messages of the conversation, the last 12, as
// [role, content] with the content untrimmed.
export function recentTurns(messages: readonly Message[], excludeId: string): RecentTurn[] {
  return messages
    .filter((m) => m.id !== excludeId && m.content.trim() !== "")
    .slice(-RECENT_TURNS)
    .map((m) => [m.role, m.content]);
}

function waitForStreamEnd(): Promise<void> {
  return new Promise((resolve) => {
    const started = Date.now();
    const check = () => {
      if (!useConversationStore.getState().isStreaming) return resolve();
      if (Date.now() - started >= VOICE_WAIT_MS) {
        useConversationStore.getState().setStreaming(false);
        return resolve();
      }
      setTimeout(check, VOICE_WAIT_STEP_MS);
    };
    check();
  });
}

// A turn's life: admitted, opened (question saved, answer shown), routed to
// the back end, and ended exactly once: done, failed, failed to start,
// timed out or abandoned. Every way it ends drops its subscriptions.
export async function sendChatTurn(prompt: string, options: SendOptions = {}): Promise<string> {
  const fromVoice = options.fromVoice === true;
  if (!mayStartTurn(prompt, fromVoice)) return "";
  const projectId = useProjectStore.getState().activeProjectId;
  // One turn at a time: a typed prompt is dropped while a turn streams, a
  // spoken one waits for it.
  if (useConversationStore.getState().isStreaming) {
    if (!fromVoice) return "";
    await waitForStreamEnd();
  }
  const conversationId = useConversationStore.getState().activeConversationId;
  if (!conversationId) return "";
  // A turn left live by Stop, a failed scope cancel or the end of the wait
  // is ended first.
  abandonLiveTurn();
  const plan = await openTurn(prompt, fromVoice, { conversationId, projectId });
  return new Promise<string>((resolve, reject) => runTurn(plan, resolve, reject));
}

// Without a project only the agent or a link starts a turn; a spoken prompt
// says why.
function mayStartTurn(prompt: string, fromVoice: boolean): boolean {
  const settings = useSettingsStore.getState();
  if (settings.agenticMode || useProjectStore.getState().activeProjectId || LINK.test(prompt)) return true;
  if (fromVoice) throw NO_PROJECT_FOR_TALK;
  return false;
}

interface Admitted {
  conversationId: string;
  // The active project when the prompt was sent.
  projectId: string | null;
}

// What a turn knows once its question is saved and its answer shown.
interface TurnPlan extends Admitted {
  prompt: string;
  fromVoice: boolean;
  agentic: boolean;
  planning: boolean;
  question: Message;
  answer: Message;
  // The conversation before the answer's placeholder, for the recent turns.
  messagesBefore: readonly Message[];
}

// A turn under way: the one live turn, a feed's state, and how it settles.
interface RunningTurn extends LiveTurn, FeedTurn {
  plan: TurnPlan;
  unsubscribe: Unsubscribe | null;
  over: boolean;
  timer: ReturnType<typeof setTimeout> | undefined;
  // The project the agent fed files into, when it reported one.
  reportedProjectId: string | null;
  resolve: (text: string) => void;
  reject: (reason: unknown) => void;
}

// The user's message, saved before anything else happens (the page is busy
// from here on), the auto-title (its failures are only logged), then the
// answer's placeholder and a fresh turn state.
async function openTurn(prompt: string, fromVoice: boolean, admitted: Admitted): Promise<TurnPlan> {
  const { conversationId } = admitted;
  const question: Message = {
    id: newId(),
    conversationId,
    role: "user",
    content: prompt,
    createdAt: nextMessageTime(conversationId),
  };
  await beginTurn(question);
  await autoTitle(conversationId, prompt);
  const { agenticMode: agentic, planningMode: planning } = useSettingsStore.getState();
  const answer: Message = {
    id: newId(),
    conversationId,
    role: "assistant",
    content: "",
    createdAt: nextMessageTime(conversationId),
    streaming: true,
  };
  const messagesBefore = useConversationStore.getState().messages[conversationId] ?? [];
  useConversationStore.getState().addMessage(answer);
  resetTurnState(agentic);
  return { ...admitted, prompt, fromVoice, agentic, planning, question, answer, messagesBefore };
}

function resetTurnState(agentic: boolean): void {
  const turnState = useTurnStore.getState();
  turnState.setStep(agentic ? { step: "planning", message: "Agent is working...", progress: 0, total: 6 } : null);
  turnState.setCacheNotice(null);
  turnState.setFeedProjectId(null);
  turnState.setFailure(null);
  turnState.setScope(null);
  turnState.setFeedStatus(null);
  resetNarration();
}

// The turn becomes the live one, its time-out runs, and it is routed.
function runTurn(plan: TurnPlan, resolve: RunningTurn["resolve"], reject: RunningTurn["reject"]): void {
  const turn: RunningTurn = {
    plan,
    conversationId: plan.conversationId,
    answerId: plan.answer.id,
    unsubscribe: null,
    abandon: () => {},
    placeholder: false,
    answerText: "",
    fedProject: null,
    over: false,
    timer: undefined,
    reportedProjectId: null,
    resolve,
    reject,
    ended: () => turn.over,
    restartTimeout: (ms) => armTimeout(turn, ms),
  };
  claimLiveTurn(turn);
  armTimeout(turn, plan.agentic ? AGENTIC_TIMEOUT_MS : ANSWER_TIMEOUT_MS);
  turn.abandon = () => abandonTurn(turn);
  routeTurn(turn).then(
    (unsubscribe) => {
      if (turn.over) unsubscribe();
      else turn.unsubscribe = unsubscribe;
    },
    (err) => failToStart(turn, err),
  );
}

// A failing intent check counts as no feed. A link goes to the feed, the
// agent (unless planning) takes the task, and everything else is a chat
// turn with the conversation's recent turns.
async function routeTurn(turn: RunningTurn): Promise<Unsubscribe> {
  const { prompt, projectId, conversationId, agentic, planning, fromVoice } = turn.plan;
  const feed = await chatCommands.detectFeedIntent(prompt).catch(() => false);
  if (turn.over) return () => {};
  const on = turnEvents(turn);
  const { onChunk, onProject, onDone, onError } = on;
  if (feed === true) {
    return startLinkFeed(turn, prompt, projectId, { onChunk, onProject, onDone, onError });
  }
  if (agentic && !planning) {
    const onFeedMapConfirm = (event: FeedMapConfirmEvent) => askScope(turn, event);
    return chatCommands.runAgentTask({ conversationId, projectId, prompt, onStep: on.onStep, onChunk, onProject, onDone, onError, onFeedMapConfirm });
  }
  return chatCommands.chatWithClaude({
    projectId: projectId as string,
    conversationId,
    prompt,
    onChunk,
    onDone,
    onError,
    onCacheHit: on.onCacheHit,
    onCitations: on.onCitations,
    planningMode: planning,
    voiceMode: fromVoice,
    recentTurns: recentTurns(turn.plan.messagesBefore, turn.plan.question.id),
    onModel: on.onModel,
  });
}

// The handlers of the turn's events; after its end they change nothing.
function turnEvents(turn: RunningTurn) {
  const { conversationId, answer } = turn.plan;
  const live =
    <T>(apply: (value: T) => void) =>
    (value: T) => {
      if (!turn.over) apply(value);
    };
  return {
    onChunk: live((chunk: string) => applyAnswerChunk(turn, chunk)),
    onDone: () => void finishTurn(turn),
    onError: (error: string) => failTurn(turn, error),
    onModel: live((model: ChatModelEvent) =>
      useConversationStore.getState().setMessageModelLabel(conversationId, answer.id, model.label),
    ),
    onCacheHit: live((hit: QaCacheHit) => useTurnStore.getState().setCacheNotice({ conversationId, message: hit.message })),
    onCitations: live((citations: RagCitation[]) =>
      useConversationStore.getState().setMessageCitations(conversationId, answer.id, citations),
    ),
    onStep: live((step: AgentStep) => useTurnStore.getState().setStep(step)),
    onProject: live((project: AgentProjectEvent) => noteReportedProject(turn, project)),
  };
}

// The agent fed files into a project: the work bar follows it and the
// project list is reloaded.
function noteReportedProject(turn: RunningTurn, project: AgentProjectEvent): void {
  turn.reportedProjectId = project.projectId;
  useTurnStore.getState().setFeedProjectId(project.projectId);
  const orgId = useOrgSessionStore.getState().session?.orgId ?? null;
  knowledgeCommands
    .listProjects(orgId)
    .then((projects) => useProjectStore.getState().setProjects(projects))
    .catch((err) => console.warn("Failed to reload projects:", err));
}

// A feed's scope question starts the time-out afresh.
function armTimeout(turn: RunningTurn, ms: number): void {
  clearTimeout(turn.timer);
  turn.timer = setTimeout(() => timeOutTurn(turn), ms);
}

// Marks the turn ended; false when it already was.
function endTurn(turn: RunningTurn): boolean {
  if (turn.over) return false;
  turn.over = true;
  clearTimeout(turn.timer);
  releaseLiveTurn(turn);
  endFeedState(turn);
  return true;
}

function closeAnswer(turn: RunningTurn): void {
  const s = useConversationStore.getState();
  s.finalizeStreaming(turn.conversationId, turn.answerId);
  s.setStreaming(false);
}

function dropSubscriptions(turn: RunningTurn): void {
  turn.unsubscribe?.();
  turn.unsubscribe = null;
}

function clearTurnWork(): void {
  const ts = useTurnStore.getState();
  ts.setFeedProjectId(null);
  ts.setStep(null);
}

function timeOutTurn(turn: RunningTurn): void {
  if (!endTurn(turn)) return;
  closeAnswer(turn);
  useTurnStore.getState().setStep(null);
  dropSubscriptions(turn);
  turn.reject(TIMED_OUT);
}

function abandonTurn(turn: RunningTurn): void {
  if (!endTurn(turn)) return;
  closeAnswer(turn);
  dropSubscriptions(turn);
  turn.resolve("");
}

// The answer is complete: saved, followed into a fed project, read aloud.
async function finishTurn(turn: RunningTurn): Promise<void> {
  if (!endTurn(turn)) return;
  turn.unsubscribe = null;
  closeAnswer(turn);
  clearTurnWork();
  const text = await saveAnswer(turn);
  await followFedProject(turn, text);
  const now = useSettingsStore.getState();
  if (now.readMode && !useTurnStore.getState().talkActive && !turn.plan.fromVoice && text !== "") {
    readAloud(text, now.voiceGender, now.voiceEngine === "openai" ? "openai" : "os");
  }
  turn.resolve(text);
}

// Saves the answer as this turn assembled it (or as the store shows it) with
// its model and sources; a failed save is only logged. Resolves with the text.
async function saveAnswer(turn: RunningTurn): Promise<string> {
  const { conversationId, answer } = turn.plan;
  const stored = useConversationStore.getState().messages[conversationId]?.find((m) => m.id === answer.id);
  const text = (turn.answerText || stored?.content || "").trim();
  try {
    await chatCommands.saveMessage(
      {
        id: answer.id,
        conversationId,
        role: "assistant",
        createdAt: answer.createdAt,
        content: text,
        modelLabel: stored?.modelLabel,
      },
      stored?.citations,
    );
  } catch (err) {
    console.error("Failed to save assistant message:", err);
  }
  return text;
}

async function followFedProject(turn: RunningTurn, text: string): Promise<void> {
  const { conversationId, answer, prompt } = turn.plan;
  const fed = turn.fedProject;
  if (fed && text !== "") {
    // A link fed into a project: the backup line first, so that the copy
    // in the fed project's chat carries the backup's real outcome.
    await annotateCloudBackup(conversationId, answer.id, fed.projectId).catch((err: unknown) =>
      console.warn("Cloud backup step failed:", err),
    );
    const shown = useConversationStore.getState().messages[conversationId]?.find((m) => m.id === answer.id);
    await switchToFedProjectChat(fed.projectId, fed.projectName, prompt, shown?.content ?? text);
  } else if (turn.reportedProjectId && text !== "") {
    // Files fed into a project by the agent: the answer's status line gets
    // the cloud backup's real outcome, without holding up the turn's end.
    annotateCloudBackup(conversationId, answer.id, turn.reportedProjectId).catch((err: unknown) =>
      console.warn("Cloud backup step failed:", err),
    );
  }
}

// The back end's error ends the answer with its sentence.
function failTurn(turn: RunningTurn, error: string): void {
  if (!endTurn(turn)) return;
  turn.unsubscribe = null;
  closeAnswer(turn);
  clearTurnWork();
  turn.fedProject = null;
  const sentence = ERROR_PREFIX + error;
  appendToAnswer(turn.conversationId, turn.answerId, sentence);
  console.error("Chat turn failed:", error);
  turn.resolve(sentence);
}

// The call itself failed (a refused subscription, a rejected command).
function failToStart(turn: RunningTurn, err: unknown): void {
  if (!endTurn(turn)) return;
  closeAnswer(turn);
  const ts = useTurnStore.getState();
  ts.setStep(null);
  ts.setFeedProjectId(null);
  turn.fedProject = null;
  turn.reject(err);
}

// The work bar's Stop: cancels the analysis of the feed project or the
// active project. The turn itself goes on.
let stoppedTimer: ReturnType<typeof setTimeout> | null = null;

export async function stopTurnWork(): Promise<void> {
  const projectId = useTurnStore.getState().feedProjectId ?? useProjectStore.getState().activeProjectId;
  if (!projectId) return;
  try {
    await knowledgeCommands.cancelAnalysis(projectId);
  } catch (err) {
    console.warn("Failed to cancel analysis:", err);
    return;
  }
  const stopped: AgentStep = { step: "error", message: "Stopped by user.", progress: 0, total: 1 };
  const ts = useTurnStore.getState();
  ts.setStep(stopped);
  ts.setFeedProjectId(null);
  useConversationStore.getState().setStreaming(false);
  if (stoppedTimer) clearTimeout(stoppedTimer);
  stoppedTimer = setTimeout(() => {
    if (useTurnStore.getState().step === stopped) useTurnStore.getState().setStep(null);
  }, STOPPED_MS);
}
