// The main area while a conversation is active: its messages, the cache
// notice, the work bar, the header line with the model picker and the
// composer. Sending runs one turn through `sendChatTurn`.
import { useEffect, useRef } from "react";
import { useOrgSessionStore } from "../shared/orgSession";
import { isTeamWorkspace, workspaceWording } from "../shared/workspace";
import { subscribe } from "../api/transport";
import type { AnalysisProgress } from "../shared/types";
import { useProjectStore } from "../shared/projectStore";
import { ModelModePicker, useSettingsStore } from "../settings";
import { stopAllSpeech } from "../talk";
import { useTalkSection } from "./TalkSection";
import { chatCommands } from "./commands";
import { Composer } from "./Composer";
import { useConversationStore } from "../shared/conversationStore";
import { FeedMapDialog } from "./FeedMapDialog";
import { feedFilesIntoKnowledge } from "./feeds";
import type { Message } from "../shared/message";
import type { AgentStep } from "./types";
import { MessageView } from "./message/MessageView";
import { errorText, sendChatTurn, stopTurnWork } from "./sendChatTurn";
import { cacheNoticeFor, isFeedStep, useTurnStore } from "./turnStore";
import { useStickToBottom } from "./useStickToBottom";
import { WorkBar } from "./WorkBar";

const NO_MESSAGES: Message[] = [];

const WITH_PROJECT_CHIPS = ["What is this project about?", "Summarize the key docs", "What decisions are recorded?"];

// Typed sends show a failure above the composer until the next send.
export function sendTyped(text: string): void {
  sendChatTurn(text).catch((err) => useTurnStore.getState().setFailure(errorText(err)));
}

function feedFiles(paths: string[], note?: string): void {
  feedFilesIntoKnowledge(paths, note).catch((err) => useTurnStore.getState().setFailure(errorText(err)));
}

function EmptyConversation({ projectName, startTalk }: { projectName: string | null; startTalk: () => void }) {
  const session = useOrgSessionStore((s) => s.session);
  const hasProject = projectName !== null;
  const heading = projectName || session?.branding?.productName || "Quenza";
  const chips = hasProject ? WITH_PROJECT_CHIPS : ["Start Talk", "Ask about a document", "Feed a PDF or folder"];
  const chipClass =
    "rounded-full border border-border px-3 py-1.5 text-xs hover:border-primary/50 hover:bg-primary/10 disabled:cursor-not-allowed disabled:opacity-50";
  return (
    <div data-testid="empty-conversation" className="mx-auto flex max-w-xl flex-col items-center py-16 text-center">
      <div className="text-xs font-semibold uppercase tracking-wide text-primary">{hasProject ? "Project knowledge" : "Talk · Chat"}</div>
      <h2 className="mt-2 font-display text-2xl font-bold">{heading}</h2>
      <p className="mt-2 text-sm text-muted-foreground">
        {hasProject
          ? "Ask what’s in the docs, how something works, or what was decided — answers stay grounded in this project’s knowledge."
          : "Open a project, then ask or start Talk. Answers come from your knowledge — not a canned intro."}
      </p>
      <div className="mt-4 flex flex-wrap justify-center gap-2">
        {chips.map((chip) => (
          <button
            key={chip}
            type="button"
            className={chipClass}
            disabled={!hasProject && chip === "Ask about a document"}
            onClick={() => {
              if (chip === "Start Talk") startTalk();
              else if (chip !== "Feed a PDF or folder") sendTyped(chip);
            }}
          >
            {chip}
          </button>
        ))}
      </div>
      <button type="button" onClick={startTalk} className="mt-4 rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground">
        Start Talk
      </button>
    </div>
  );
}

// Follows the analysis of the project a feed or agent works in.
function useFeedProjectProgress(projectId: string | null) {
  useEffect(() => {
    if (!projectId) return;
    let stop: (() => void) | null = null;
    let gone = false;
    subscribe(`analysis-progress-${projectId}`, (payload) => {
      const p = payload as AnalysisProgress;
      const set = useTurnStore.getState().setStep;
      if (p.step === "error" && (p.message ?? "").toLowerCase().includes("cancelled")) {
        set({ step: "error", message: p.message, progress: p.progress, total: p.total });
      } else if (p.step !== "done") {
        set({ step: "analyze", message: p.message, progress: p.progress, total: p.total });
      }
    })
      .then((end) => (gone ? end() : (stop = end)))
      .catch((err) => console.warn("Failed to follow analysis:", err));
    return () => {
      gone = true;
      stop?.();
    };
  }, [projectId]);
}

// The conversation's messages, loaded when it opens; speech of the one
// before stops.
function useConversationMessages(conversationId: string): void {
  const previous = useRef<string | null>(null);
  useEffect(() => {
    if (previous.current !== null && previous.current !== conversationId) stopAllSpeech();
    previous.current = conversationId;
    let current = true;
    chatCommands
      .listMessages(conversationId)
      .then((loaded) => {
        if (current) useConversationStore.getState().setMessages(conversationId, loaded);
      })
      .catch((err) => console.error("Failed to load messages:", err));
    return () => {
      current = false;
    };
  }, [conversationId]);
}

interface TurnNoticesProps {
  cacheNotice: string | null;
  // The step the work bar shows, when it shows.
  workStep: AgentStep | null;
  workLabel: string;
  failure: string | null;
}

// What the turn tells above the composer: an answer from the cache, the work
// under way, a failed send.
function TurnNotices({ cacheNotice, workStep, workLabel, failure }: TurnNoticesProps) {
  return (
    <>
      {cacheNotice && (
        <div data-testid="cache-notice" className="rounded-md bg-primary/10 px-3 py-1.5 text-xs text-primary">
          {cacheNotice}
        </div>
      )}
      {workStep && <WorkBar step={workStep} label={workLabel} onStop={() => void stopTurnWork()} />}
      {failure && (
        <div data-testid="turn-failure" className="rounded-md bg-red-500/10 px-3 py-1.5 text-xs text-red-400">
          {failure}
        </div>
      )}
    </>
  );
}

// The line above the composer: the assistant's mode, and the model picker.
function ModeLine({ teamChip }: { teamChip: boolean }) {
  const session = useOrgSessionStore((s) => s.session);
  return (
    <div className="flex items-center justify-between gap-2 text-xs text-muted-foreground">
      {teamChip ? (
        <span className="rounded-full bg-primary/15 px-2 py-0.5 text-primary">{workspaceWording(session).assistantMode}</span>
      ) : (
        <span>Ask · Talk · Know</span>
      )}
      <ModelModePicker compact direction="up" />
    </div>
  );
}

export function composerPlaceholder(planning: boolean, teamChip: boolean, agentic: boolean, signedIn: boolean): string {
  if (planning) return "Ask normally — or say implement/build something for a KB-grounded plan…";
  if (teamChip) return "Ask your teammate — project questions, meetings, decisions…";
  if (agentic && signedIn) return "Ask the agent — paste a Git/Confluence URL, or attach .md / .pdf...";
  return "Ask about this project — or drop / attach .md / .pdf to feed knowledge...";
}

export function ChatView({ conversationId }: { conversationId: string }) {
  const messages = useConversationStore((s) => s.messages[conversationId] ?? NO_MESSAGES);
  const isStreaming = useConversationStore((s) => s.isStreaming);
  const activeProjectId = useProjectStore((s) => s.activeProjectId);
  const project = useProjectStore((s) => s.projects.find((p) => p.id === s.activeProjectId));
  const session = useOrgSessionStore((s) => s.session);
  const agentic = useSettingsStore((s) => s.agenticMode);
  const planning = useSettingsStore((s) => s.planningMode);
  const teamMemberMode = useSettingsStore((s) => s.teamMemberMode);
  const { step, feedProjectId, failure } = useTurnStore();
  const cacheNotice = useTurnStore((s) => cacheNoticeFor(s.cacheNotice, conversationId));
  const list = useRef<HTMLDivElement>(null);
  useConversationMessages(conversationId);
  useFeedProjectProgress(feedProjectId);

  const last = messages[messages.length - 1];
  useStickToBottom(list, messages.length, [last?.content, last?.streaming, isStreaming, step?.message]);

  const team = isTeamWorkspace(session);
  const teamChip = team && teamMemberMode;
  const showWorkBar = !team && !!step && (isFeedStep(step.step) || step.step === "planning" || step.step === "error");
  const workLabel = feedProjectId || isFeedStep(step?.step) ? "Feeding knowledge" : agentic ? "Agentic Mode" : "Working";
  const statusHint =
    last && last.role === "assistant" && last.streaming && last.content.trim() === "" && step && isFeedStep(step.step)
      ? step.message || "Almost ready…"
      : undefined;
  const talk = useTalkSection(conversationId, step && isFeedStep(step.step) ? step.message || null : null);
  const overlaid = talk.view === "overlay";

  return (
    <section data-testid="chat-view" data-conversation-id={conversationId} className="relative flex h-full flex-col">
      <FeedMapDialog />
      <div
        ref={list}
        data-testid="message-list"
        className="min-h-0 flex-1 overflow-y-auto px-4 py-4"
        style={overlaid ? { visibility: "hidden" } : undefined}
      >
        {messages.length === 0 ? (
          <EmptyConversation projectName={project?.name || null} startTalk={talk.toggleTalk} />
        ) : (
          <div className="mx-auto flex max-w-5xl flex-col gap-4">
            {messages.map((m, i) => (
              <MessageView
                key={m.id}
                message={m}
                projectId={activeProjectId}
                conversationId={conversationId}
                onSuggestSend={sendTyped}
                hidePublish={talk.active}
                statusHint={i === messages.length - 1 ? statusHint : undefined}
              />
            ))}
          </div>
        )}
      </div>
      <div className="mx-auto w-full max-w-5xl shrink-0 space-y-2 px-4 pb-4" hidden={overlaid}>
        {talk.dock}
        {talk.banner}
        <TurnNotices cacheNotice={cacheNotice} workStep={showWorkBar ? step : null} workLabel={workLabel} failure={failure} />
        <ModeLine teamChip={teamChip} />
        <Composer
          onSend={sendTyped}
          onFeedFiles={activeProjectId ? feedFiles : undefined}
          allowImages={!!session}
          disabled={isStreaming || (talk.active && (talk.phase === "thinking" || talk.phase === "speaking"))}
          placeholder={composerPlaceholder(planning, teamChip, agentic, !!session)}
        />
      </div>
      {talk.overlay}
    </section>
  );
}
