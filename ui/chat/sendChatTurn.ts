// One chat turn, from the user's prompt to the saved answer. The back end
// streams the answer as events of the conversation; the page makes and
// saves both messages and gives up after a time-out. One turn at a time:
// every way a turn ends drops its subscriptions, so no handler of an ended
// turn sees a later turn's events.
import type { Unsubscribe } from "../api/events";
import type { AgentProjectEvent, AgentStep, ChatModelEvent, QaCacheHit, RecentTurn } from "./types";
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

interface SendTurn extends LiveTurn, FeedTurn {
  unsubscribe: Unsubscribe | null;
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

export async function sendChatTurn(prompt: string, options: SendOptions = {}): Promise<string> {
  const fromVoice = options.fromVoice === true;
  const settings = useSettingsStore.getState();
  const projectId = useProjectStore.getState().activeProjectId;

  // 1. Gate.
  if (!settings.agenticMode && !projectId && !LINK.test(prompt)) {
    if (fromVoice) throw NO_PROJECT_FOR_TALK;
    return "";
  }

  // 2. One turn at a time.
  if (useConversationStore.getState().isStreaming) {
    if (!fromVoice) return "";
    await waitForStreamEnd();
  }
  const store = useConversationStore.getState();
  const conversationId = store.activeConversationId;
  if (!conversationId) return "";
  // A turn left live by Stop, a failed scope cancel or the end of the wait
  // is ended first.
  abandonLiveTurn();

  // 3. The user's message, saved before anything else happens (the page is
  // busy from here on).
  const userMessage: Message = {
    id: newId(),
    conversationId,
    role: "user",
    content: prompt,
    createdAt: nextMessageTime(conversationId),
  };
  await beginTurn(userMessage);

  // 4. Auto-title (its failures are only logged).
  await autoTitle(conversationId, prompt);

  // 5. The answer placeholder and a fresh turn state.
  const agentic = useSettingsStore.getState().agenticMode;
  const planning = useSettingsStore.getState().planningMode;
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
  const turnState = useTurnStore.getState();
  turnState.setStep(agentic ? { step: "planning", message: "Agent is working...", progress: 0, total: 6 } : null);
  turnState.setCacheNotice(null);
  turnState.setFeedProjectId(null);
  turnState.setFailure(null);
  turnState.setScope(null);
  turnState.setFeedStatus(null);
  resetNarration();

  return new Promise<string>((resolve, reject) => {
    let ended = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const turn: SendTurn = {
      conversationId,
      answerId: answer.id,
      unsubscribe: null,
      abandon: () => {},
      placeholder: false,
      answerText: "",
      fedProject: null,
      ended: () => ended,
      restartTimeout: (ms) => armTimeout(ms),
    };
    claimLiveTurn(turn);

    const closeAnswer = () => {
      const s = useConversationStore.getState();
      s.finalizeStreaming(conversationId, answer.id);
      s.setStreaming(false);
    };
    // Marks the turn ended; false when it already was.
    const end = (): boolean => {
      if (ended) return false;
      ended = true;
      clearTimeout(timer);
      releaseLiveTurn(turn);
      endFeedState(turn);
      return true;
    };
    const dropSubscriptions = () => {
      turn.unsubscribe?.();
      turn.unsubscribe = null;
    };

    // 6. The time-out (a feed's scope question starts it afresh).
    const armTimeout = (ms: number) => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        if (!end()) return;
        closeAnswer();
        useTurnStore.getState().setStep(null);
        dropSubscriptions();
        reject(TIMED_OUT);
      }, ms);
    };
    armTimeout(agentic ? AGENTIC_TIMEOUT_MS : ANSWER_TIMEOUT_MS);

    turn.abandon = () => {
      if (!end()) return;
      closeAnswer();
      dropSubscriptions();
      resolve("");
    };

    let reportedProjectId: string | null = null;
    const onChunk = (chunk: string) => {
      if (!ended) applyAnswerChunk(turn, chunk);
    };

    const onDone = async () => {
      if (!end()) return;
      turn.unsubscribe = null;
      closeAnswer();
      const ts = useTurnStore.getState();
      ts.setFeedProjectId(null);
      ts.setStep(null);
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
      const fed = turn.fedProject;
      if (fed && text !== "") {
        // A link fed into a project: the backup line first, so that the copy
        // in the fed project's chat carries the backup's real outcome.
        await annotateCloudBackup(conversationId, answer.id, fed.projectId).catch((err: unknown) =>
          console.warn("Cloud backup step failed:", err),
        );
        const shown = useConversationStore.getState().messages[conversationId]?.find((m) => m.id === answer.id);
        await switchToFedProjectChat(fed.projectId, fed.projectName, prompt, shown?.content ?? text);
      } else if (reportedProjectId && text !== "") {
        // Files fed into a project by the agent: the answer's status line gets
        // the cloud backup's real outcome, without holding up the turn's end.
        annotateCloudBackup(conversationId, answer.id, reportedProjectId).catch((err: unknown) =>
          console.warn("Cloud backup step failed:", err),
        );
      }
      const now = useSettingsStore.getState();
      if (now.readMode && !useTurnStore.getState().talkActive && !fromVoice && text !== "") {
        readAloud(text, now.voiceGender, now.voiceEngine === "openai" ? "openai" : "os");
      }
      resolve(text);
    };

    const onError = (error: string) => {
      if (!end()) return;
      turn.unsubscribe = null;
      closeAnswer();
      const ts = useTurnStore.getState();
      ts.setFeedProjectId(null);
      ts.setStep(null);
      turn.fedProject = null;
      const sentence = ERROR_PREFIX + error;
      appendToAnswer(conversationId, answer.id, sentence);
      console.error("Chat turn failed:", error);
      resolve(sentence);
    };

    const onModel = (model: ChatModelEvent) => {
      if (!ended) useConversationStore.getState().setMessageModelLabel(conversationId, answer.id, model.label);
    };
    const onCacheHit = (hit: QaCacheHit) => {
      if (!ended) useTurnStore.getState().setCacheNotice({ conversationId, message: hit.message });
    };
    const onCitations = (citations: RagCitation[]) => {
      if (!ended) useConversationStore.getState().setMessageCitations(conversationId, answer.id, citations);
    };
    const onStep = (step: AgentStep) => {
      if (!ended) useTurnStore.getState().setStep(step);
    };
    const onProject = (project: AgentProjectEvent) => {
      if (ended) return;
      reportedProjectId = project.projectId;
      useTurnStore.getState().setFeedProjectId(project.projectId);
      const orgId = useOrgSessionStore.getState().session?.orgId ?? null;
      knowledgeCommands
        .listProjects(orgId)
        .then((projects) => useProjectStore.getState().setProjects(projects))
        .catch((err) => console.warn("Failed to reload projects:", err));
    };

    const start = async (): Promise<Unsubscribe> => {
      // 7. A failing intent check counts as no feed.
      const feed = await chatCommands.detectFeedIntent(prompt).catch(() => false);
      if (ended) return () => {};
      // 8. Routing.
      if (feed === true) {
        return startLinkFeed(turn, prompt, projectId, { onChunk, onProject, onDone: () => void onDone(), onError });
      }
      if (agentic && !planning) {
        return chatCommands.runAgentTask(conversationId, projectId, prompt, onStep, onChunk, onProject, () => void onDone(), onError, (event) =>
          askScope(turn, event),
        );
      }
      const turns = recentTurns(messagesBefore, userMessage.id);
      return chatCommands.chatWithClaude(
        projectId as string,
        conversationId,
        prompt,
        onChunk,
        () => void onDone(),
        onError,
        onCacheHit,
        onCitations,
        planning,
        undefined,
        fromVoice,
        turns,
        onModel,
      );
    };

    start().then(
      (unsubscribe) => {
        if (ended) unsubscribe();
        else turn.unsubscribe = unsubscribe;
      },
      (err) => {
        if (!end()) return;
        closeAnswer();
        const ts = useTurnStore.getState();
        ts.setStep(null);
        ts.setFeedProjectId(null);
        turn.fedProject = null;
        reject(err);
      },
    );
  });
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
