// Knowledge fed from the chat: a Git or Confluence link in a prompt (a turn
// of the send flow that the back end narrates, asking for the knowledge
// scope when it is unsure), the copy of that exchange into the fed project's
// chat, and local files dropped or attached in the composer.
import type { Unsubscribe } from "../api/events";
import type { AgentProjectEvent, AgentStep, FeedMapCandidate, FeedMapConfirmEvent } from "./types";
import { useOrgSessionStore } from "../shared/orgSession";
import { isTeamWorkspace } from "../shared/workspace";
import { askDuplicateChoice, knowledgeCommands, type DuplicateChoice } from "../knowledge";
import { useProjectStore } from "../shared/projectStore";
import { useSettingsStore } from "../settings";
import { speakAloud } from "../talk";
import { annotateCloudBackup } from "./cloudBackup";
import { newId } from "../util/ids";
import { chatCommands } from "./commands";
import { useConversationStore } from "../shared/conversationStore";
import type { Message } from "../shared/message";
import { autoTitle } from "./titles";
import {
  abandonLiveTurn,
  appendToAnswer,
  beginTurn,
  claimLiveTurn,
  errorText,
  ERROR_PREFIX,
  nextMessageTime,
  releaseLiveTurn,
  TIMED_OUT,
  type LiveTurn,
} from "./turnLife";
import { useTurnStore } from "./turnStore";

export const SCOPE_TIMEOUT_MS = 600_000;
export const LOCAL_FEED_TIMEOUT_MS = 180_000;
export const STEP_NARRATION_LIMIT = 180;
export const RESUME_NARRATION_LIMIT = 120;
export const NARRATION_RATE = 1.05;

export const SIGN_IN_TO_FEED = "Sign in to feed knowledge sources.";
export const WORKING_ON_FEED = "Working on the knowledge feed…";
export const SCOPE_CONFIRMED = "Scope confirmed — continuing the knowledge feed…";
const DETECT_STEP: AgentStep = { step: "detect", message: "Got the link — starting the knowledge feed…", progress: 0, total: 5 };
const CONFIRM_STEP: AgentStep = { step: "confirm", message: "Need you to confirm the knowledge scope — then I’ll continue.", progress: 2, total: 5 };
const NARRATED_STEPS = new Set(["detect", "map", "confirm", "analyze", "ingest", "import", "publish", "done"]);
const RESUME = "resume";

// ---- link kind

export type LinkKind = "git" | "confluence" | "none";

// The same substrings the back end sorts links by (its one link table), git
// first. The back end tests them on the link as written, the page on the
// lower-cased link, so every link the back end takes is taken here too; the
// kind is asked only after the back end's feed-intent test said yes.
const LINK_MARKERS: ReadonlyArray<readonly [string, Exclude<LinkKind, "none">]> = [
  [".git", "git"],
  ["github.com", "git"],
  ["gitlab.com", "git"],
  ["bitbucket.org", "git"],
  ["atlassian.net", "confluence"],
  ["confluence", "confluence"],
];
const LINK = /https?:\/\/[^\s<>"'\])]+/gi;
const TRAILING = /[.,;:!?)]+$/;

// The prompt's links in order, each without its trailing punctuation.
export function promptLinks(prompt: string): string[] {
  return [...prompt.matchAll(LINK)].map((m) => m[0].replace(TRAILING, ""));
}

export function linkKind(prompt: string): LinkKind {
  for (const link of promptLinks(prompt)) {
    const lower = link.toLowerCase();
    const marker = LINK_MARKERS.find(([text]) => lower.includes(text));
    if (marker) return marker[1];
  }
  return "none";
}

// ---- narration

// The last feed step spoken aloud and whether one is playing; a generation
// number keeps a late end of an earlier narration from clearing a newer one.
const narration = { last: null as string | null, playing: false, generation: 0 };

export function resetNarration(): void {
  narration.last = null;
  narration.playing = false;
  narration.generation += 1;
}

function narrate(text: string, maxLen: number, name: string): void {
  narration.last = name;
  narration.playing = true;
  const generation = ++narration.generation;
  const ended = () => {
    if (narration.generation === generation) narration.playing = false;
  };
  speakAloud(text, useSettingsStore.getState().voiceGender, {
    engine: "os",
    maxLen,
    rate: NARRATION_RATE,
    onEnd: ended,
    onError: ended,
  }).catch(ended);
}

// ---- link feed (a turn of the send flow)

// What the link feed needs of the send flow's turn.
export interface FeedTurn {
  conversationId: string;
  answerId: string;
  // The answer shows the current step in italics until the first chunk.
  placeholder: boolean;
  // The answer as this turn assembled it: the text that is saved.
  answerText: string;
  fedProject: AgentProjectEvent | null;
  ended(): boolean;
  restartTimeout(ms: number): void;
}

export function applyFeedStep(turn: FeedTurn, step: AgentStep): void {
  const message = (step.message ?? "").trim() || WORKING_ON_FEED;
  const ts = useTurnStore.getState();
  ts.setStep({ ...step, message });
  if (turn.placeholder && step.step !== "done") {
    useConversationStore.getState().replaceMessageContent(turn.conversationId, turn.answerId, `_${message}_`);
    turn.answerText = message;
  }
  ts.setFeedStatus(message);
  if (ts.talkActive && NARRATED_STEPS.has(step.step) && step.step !== narration.last && !narration.playing) {
    narrate(message, STEP_NARRATION_LIMIT, step.step);
  }
}

// A chunk of the answer: the first one of a link feed replaces the step text.
export function applyAnswerChunk(turn: FeedTurn, chunk: string): void {
  const store = useConversationStore.getState();
  if (turn.placeholder) {
    turn.placeholder = false;
    turn.answerText = chunk;
    store.replaceMessageContent(turn.conversationId, turn.answerId, chunk);
  } else {
    turn.answerText += chunk;
    store.appendChunk(turn.conversationId, turn.answerId, chunk);
  }
}

// The back end is unsure of the scope: the user gets the dialog and ten
// minutes from now to answer.
export function askScope(turn: FeedTurn, event: FeedMapConfirmEvent): void {
  if (turn.ended()) return;
  turn.restartTimeout(SCOPE_TIMEOUT_MS);
  useTurnStore.getState().setScope({ conversationId: turn.conversationId, event }, false);
  applyFeedStep(turn, CONFIRM_STEP);
}

// Every ending of a turn closes the dialog and clears the feed's own state.
export function endFeedState(turn: FeedTurn): void {
  turn.placeholder = false;
  const ts = useTurnStore.getState();
  ts.setScope(null);
  ts.setFeedStatus(null);
}

export interface LinkFeedHandlers {
  onChunk: (chunk: string) => void;
  onProject: (project: AgentProjectEvent) => void;
  onDone: () => void;
  onError: (error: string) => void;
}

export function startLinkFeed(turn: FeedTurn, prompt: string, projectId: string | null, h: LinkFeedHandlers): Promise<Unsubscribe> {
  if (linkKind(prompt) !== "none" && !useOrgSessionStore.getState().session) {
    applyAnswerChunk(turn, SIGN_IN_TO_FEED);
    h.onDone();
    return Promise.resolve(() => {});
  }
  turn.placeholder = true;
  resetNarration();
  applyFeedStep(turn, DETECT_STEP);
  return chatCommands.feedKnowledgeSource({
    conversationId: turn.conversationId,
    prompt,
    projectId,
    onStep: (step) => {
      if (!turn.ended()) applyFeedStep(turn, step);
    },
    onChunk: h.onChunk,
    onProject: (project) => {
      if (turn.ended()) return;
      turn.fedProject = { projectId: project.projectId, projectName: project.projectName };
      h.onProject(project);
    },
    onDone: h.onDone,
    onError: h.onError,
    onFeedMapConfirm: (event) => askScope(turn, event),
  });
}

// ---- the scope dialog's answers

const stillAsked = (asked: unknown) => useTurnStore.getState().scope === asked;

// Confirms an existing scope, or a new one for null. The dialog stays busy
// until the turn ends; a refusal leaves it open for another choice.
export async function confirmScope(choice: FeedMapCandidate | null): Promise<void> {
  const ts = useTurnStore.getState();
  const asked = ts.scope;
  if (!asked) return;
  ts.setScopeBusy(true);
  try {
    await chatCommands.confirmFeedMap({
      conversationId: asked.conversationId,
      sourceUrl: asked.event.sourceUrl,
      choiceFolder: choice ? choice.folder : null,
      choiceProjectId: choice ? (choice.projectId ?? null) : null,
      createNew: choice === null,
    });
  } catch (err) {
    if (!stillAsked(asked)) return;
    const now = useTurnStore.getState();
    now.setScopeBusy(false);
    now.setStep({ step: "error", message: errorText(err), progress: 0, total: 1 });
    now.setFeedStatus(null);
    return;
  }
  if (!stillAsked(asked)) return;
  const now = useTurnStore.getState();
  now.setStep({ step: "map", message: SCOPE_CONFIRMED, progress: 2, total: 5 });
  now.setFeedStatus(SCOPE_CONFIRMED);
  if (now.talkActive && narration.last !== RESUME) narrate(SCOPE_CONFIRMED, RESUME_NARRATION_LIMIT, RESUME);
}

// Cancels the scope question; the back end then ends the turn with its own
// chunk and done. When the cancel itself fails the view is freed, and the
// next prompt ends the turn that is still listening.
export async function cancelScope(): Promise<void> {
  const ts = useTurnStore.getState();
  const asked = ts.scope;
  if (!asked) {
    ts.setScope(null);
    return;
  }
  ts.setScopeBusy(true);
  try {
    await chatCommands.cancelFeedMap(asked.conversationId);
  } catch (err) {
    console.warn("Failed to cancel the feed's scope question:", err);
    if (!stillAsked(asked)) return;
    const now = useTurnStore.getState();
    now.setScope(null);
    now.setStep(null);
    useConversationStore.getState().setStreaming(false);
  }
}

// ---- the fed project's chat

// After a link feed that reported its project: that project becomes active,
// with its "Ask …" conversation (made when it has none) holding a copy of
// the question and the answer. Each failure is logged and ends the switch.
export async function switchToFedProjectChat(projectId: string, projectName: string, question: string, answer: string): Promise<void> {
  try {
    const orgId = useOrgSessionStore.getState().session?.orgId ?? null;
    const projects = await knowledgeCommands.listProjects(orgId);
    const projectStore = useProjectStore.getState();
    projectStore.setProjects(projects);
    projectStore.setActiveProject(projectId);
  } catch (err) {
    console.error("Failed to open the fed project:", err);
    return;
  }
  let listed;
  try {
    listed = await chatCommands.listConversations(projectId);
  } catch (err) {
    console.error("Failed to list the fed project's conversations:", err);
    return;
  }
  let target = listed.find((c) => c.title.toLowerCase().includes("ask")) ?? listed[0];
  let conversations = listed;
  if (!target) {
    try {
      target = await chatCommands.createConversation(projectId, `Ask ${projectName}`);
    } catch (err) {
      console.error("Failed to create the fed project's conversation:", err);
      return;
    }
    conversations = [target, ...listed];
  }
  const store = useConversationStore.getState();
  // The exchange is saved before the conversation is shown: showing it
  // loads its messages, and that load must find both copies.
  if (target.id !== store.activeConversationId) {
    const base = Date.now();
    const copy = (role: Message["role"], content: string, offset: number): Message => ({
      id: newId(),
      conversationId: target.id,
      role,
      content,
      createdAt: nextMessageTime(target.id, base + offset),
    });
    const asked = copy("user", question, 0);
    store.setMessages(target.id, [asked]);
    const answered = copy("assistant", answer, 1);
    store.setMessages(target.id, [asked, answered]);
    try {
      await chatCommands.saveMessage(asked);
      await chatCommands.saveMessage(answered);
    } catch (err) {
      console.error("Failed to copy the exchange into the fed project's chat:", err);
      return;
    }
  }
  const now = useConversationStore.getState();
  now.setConversations(conversations);
  now.setActiveConversation(target.id);
}

// ---- local files

// The last path component of each path ("/" or "\"), the whole path when
// that is empty, joined with ", ".
export function fedNames(paths: readonly string[]): string {
  return paths.map((p) => p.split(/[/\\]/).pop() || p).join(", ");
}

export function localFeedQuestion(names: string, note: string | undefined, team: boolean): string {
  const trimmed = (note ?? "").trim();
  if (trimmed !== "") return `${trimmed}\n\n[${team ? "Shared" : "Feed files"}: ${names}]`;
  return team ? `Shared: ${names}` : `Feed into knowledge: ${names}`;
}

// Feeds files and folders (absolute paths) into the active project's
// knowledge, answering the note from them when there is one. Rejects only
// when the user's message cannot be saved.
export async function feedFilesIntoKnowledge(paths: string[], note?: string): Promise<void> {
  const projectId = useProjectStore.getState().activeProjectId;
  if (!projectId) {
    console.warn("No project open to feed files into:", paths);
    return;
  }
  const conversationId = useConversationStore.getState().activeConversationId;
  if (!conversationId) {
    console.warn("No conversation open to feed files from:", paths);
    return;
  }
  const session = useOrgSessionStore.getState().session;
  const names = fedNames(paths);
  if (!session) return refuseFeedWithoutSession(conversationId, names);
  if (useConversationStore.getState().isStreaming) return;
  const rule = await chooseDuplicateRule(projectId, paths);
  if (rule === null) return;
  // The question may have stayed open while another turn started.
  if (useConversationStore.getState().isStreaming) return;

  // A turn left live by Stop is ended before this one marks the page busy.
  abandonLiveTurn();
  const team = isTeamWorkspace(session);
  const question = feedMessage(conversationId, "user", localFeedQuestion(names, note, team));
  await beginTurn(question);
  await autoTitle(conversationId, question.content);

  const answer: Message = { ...feedMessage(conversationId, "assistant", ""), streaming: true };
  const store = useConversationStore.getState();
  store.addMessage(answer);
  const ts = useTurnStore.getState();
  ts.setFeedProjectId(null);
  ts.setFailure(null);
  ts.setStep({ step: "detect", message: team ? "Taking a look…" : "Feeding local files...", progress: 0, total: 4 });
  await runLocalFeed({ conversationId, projectId, paths, note, rule, answer });
}

function feedMessage(conversationId: string, role: Message["role"], content: string): Message {
  return { id: newId(), conversationId, role, content, createdAt: nextMessageTime(conversationId) };
}

async function refuseFeedWithoutSession(conversationId: string, names: string): Promise<void> {
  const asked = feedMessage(conversationId, "user", `Feed into knowledge: ${names}`);
  useConversationStore.getState().addMessage(asked);
  await chatCommands.saveMessage(asked);
  const refused = feedMessage(conversationId, "assistant", SIGN_IN_TO_FEED);
  useConversationStore.getState().addMessage(refused);
  await chatCommands.saveMessage(refused);
}

// How copies of files already in knowledge are fed: the user's choice when
// there are any, null when they cancelled; a failed check keeps both.
async function chooseDuplicateRule(projectId: string, paths: string[]): Promise<DuplicateChoice | null> {
  try {
    const duplicates = await knowledgeCommands.checkKnowledgeDuplicates(projectId, paths);
    if (duplicates.length > 0) return await askDuplicateChoice(duplicates);
  } catch (err) {
    console.warn("Duplicate check failed; keeping both copies:", err);
  }
  return "keepBoth";
}

// A local feed whose question is saved and whose answer is shown.
interface LocalFeed {
  conversationId: string;
  projectId: string;
  paths: string[];
  note: string | undefined;
  rule: DuplicateChoice;
  answer: Message;
}

interface LocalFeedRun {
  feed: LocalFeed;
  turn: LiveTurn;
  fedProject: string | null;
  unsubscribe: Unsubscribe | null;
  ended: boolean;
  timer: ReturnType<typeof setTimeout> | undefined;
}

// Ends the feed once: the answer closed, the view freed, the events dropped;
// `closing` is the sentence appended to an answer that failed.
function finishLocalFeed(run: LocalFeedRun, closing: string | null): boolean {
  if (run.ended) return false;
  run.ended = true;
  clearTimeout(run.timer);
  releaseLiveTurn(run.turn);
  const { conversationId, answer } = run.feed;
  const s = useConversationStore.getState();
  s.finalizeStreaming(conversationId, answer.id);
  s.setStreaming(false);
  const t = useTurnStore.getState();
  t.setFeedProjectId(null);
  t.setStep(null);
  run.unsubscribe?.();
  run.unsubscribe = null;
  if (closing !== null) appendToAnswer(conversationId, answer.id, closing);
  return true;
}

async function completeLocalFeed(run: LocalFeedRun): Promise<void> {
  if (!finishLocalFeed(run, null)) return;
  const { conversationId, answer } = run.feed;
  const stored = useConversationStore.getState().messages[conversationId]?.find((m) => m.id === answer.id);
  try {
    await chatCommands.saveMessage({
      id: answer.id,
      conversationId,
      role: "assistant",
      createdAt: answer.createdAt,
      content: stored?.content ?? "",
      modelLabel: stored?.modelLabel,
    });
  } catch (err) {
    console.error("Failed to save assistant message:", err);
    return;
  }
  if (run.fedProject) {
    await annotateCloudBackup(conversationId, answer.id, run.fedProject).catch((err: unknown) =>
      console.warn("Cloud backup step failed:", err),
    );
  }
}

async function runLocalFeed(feed: LocalFeed): Promise<void> {
  const { conversationId, answer } = feed;
  const run: LocalFeedRun = {
    feed,
    turn: { conversationId, abandon: () => void finishLocalFeed(run, null) },
    fedProject: null,
    unsubscribe: null,
    ended: false,
    timer: undefined,
  };
  run.timer = setTimeout(() => finishLocalFeed(run, TIMED_OUT), LOCAL_FEED_TIMEOUT_MS);
  claimLiveTurn(run.turn);
  const onError = (error: string) => {
    if (finishLocalFeed(run, ERROR_PREFIX + error)) console.error("Local file feed failed:", error);
  };
  try {
    const stop = await chatCommands.feedLocalFiles({
      conversationId,
      paths: feed.paths,
      projectId: feed.projectId,
      note: feed.note ?? null,
      onStep: (step) => {
        if (!run.ended) useTurnStore.getState().setStep(step);
      },
      onChunk: (chunk) => {
        if (!run.ended) useConversationStore.getState().appendChunk(conversationId, answer.id, chunk);
      },
      onProject: (project) => {
        if (run.ended) return;
        run.fedProject = project.projectId;
        useTurnStore.getState().setFeedProjectId(project.projectId);
      },
      onDone: () => void completeLocalFeed(run),
      onError,
      onModel: (model) => {
        if (!run.ended) useConversationStore.getState().setMessageModelLabel(conversationId, answer.id, model.label);
      },
      onDuplicate: feed.rule,
    });
    if (run.ended) stop();
    else run.unsubscribe = stop;
  } catch (err) {
    onError(errorText(err));
  }
}
