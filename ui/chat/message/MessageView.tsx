// One chat message: the user's text as typed, or the assistant's answer
// with its sources, the waiting card and the actions of a finished answer.
import { useMemo, useState } from "react";
import { Loader2, Share2, Sparkles, User } from "lucide-react";
import { useOrgSessionStore } from "../../shared/orgSession";
import { isTeamWorkspace, resolveWorkspaceKind } from "../../shared/workspace";
import { knowledgeLabel, TeamNoteDialog } from "../../knowledge";
import { Logo } from "../../shared/Logo";
import { teamCommands } from "../../team";
import { useConversationStore } from "../../shared/conversationStore";
import type { Message } from "../../shared/message";
import { uniqueCitations } from "./citations";
import { Markdown } from "./Markdown";
import { isFeedWelcomeAnswer } from "./markdownRules";
import { Sources } from "./Sources";
import { WaitingCard } from "./WaitingCard";

export const SUGGESTION_CHIPS = [
  "Summarize what I just shared",
  "What should I know from this?",
  "Help me find something in these docs",
];

export interface MessageViewProps {
  message: Message;
  projectId?: string | null;
  conversationId?: string | null;
  hidePublish?: boolean;
  onSuggestSend?: (text: string) => void;
  statusHint?: string;
}

// The content of the nearest user message before `messageId`.
function precedingUserText(conversationId: string, messageId: string): string {
  const list = useConversationStore.getState().messages[conversationId] ?? [];
  const index = list.findIndex((m) => m.id === messageId);
  for (let i = (index < 0 ? list.length : index) - 1; i >= 0; i--) {
    if (list[i].role === "user") return list[i].content;
  }
  return "";
}

function KeepAsTopic(props: { message: Message; projectId: string; conversationId: string; team: boolean; onResult: (text: string) => void }) {
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    try {
      const result = await teamCommands.saveChatToContext({
        projectId: props.projectId,
        conversationId: props.conversationId,
        userText: precedingUserText(props.conversationId, props.message.id),
        assistantText: props.message.content,
        contextId: null,
      });
      const text = typeof result?.message === "string" ? result.message : "";
      props.onResult(text || "Saved to contexts");
    } catch (err) {
      props.onResult(typeof err === "string" ? err : err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <button
      type="button"
      data-testid="keep-as-topic"
      disabled={busy}
      title={props.team ? "Keep this as a living topic for your team" : "Save this exchange into a living business context"}
      onClick={() => void run()}
      className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-xs text-muted-foreground hover:bg-secondary hover:text-foreground disabled:opacity-60"
    >
      {busy ? <Loader2 size={12} className="animate-spin" /> : <Sparkles size={12} />}
      {props.team ? "Keep this topic" : "Save to context"}
    </button>
  );
}

// The user's text as typed.
function userMessage(message: Message) {
  return (
    <div data-testid="message" data-role="user" data-message-id={message.id} className="flex justify-end gap-2">
      <div className="max-w-[min(75%,52rem)] whitespace-pre-wrap break-words rounded-2xl rounded-tr-sm bg-primary/15 px-4 py-2 text-sm">
        {message.content}
      </div>
      <span className="mt-1 inline-flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-secondary">
        <User size={16} />
      </span>
    </div>
  );
}

function PublishAnswer({ label, onOpen }: { label: string; onOpen: () => void }) {
  return (
    <button
      type="button"
      data-testid="publish-answer"
      title={`Publish this reply into ${label.toLowerCase()}`}
      onClick={onOpen}
      className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-xs text-muted-foreground hover:bg-secondary hover:text-foreground"
    >
      <Share2 size={12} />
      Save for the team
    </button>
  );
}

function SuggestionChips({ onPick }: { onPick: (text: string) => void }) {
  return (
    <div className="mt-2 flex flex-wrap gap-1.5" data-testid="suggestion-chips">
      {SUGGESTION_CHIPS.map((chip) => (
        <button
          key={chip}
          type="button"
          onClick={() => onPick(chip)}
          className="rounded-full border border-primary/40 px-2.5 py-1 text-xs text-primary hover:bg-primary/10"
        >
          {chip}
        </button>
      ))}
    </div>
  );
}

export function MessageView({ message, projectId, conversationId, hidePublish = false, onSuggestSend, statusHint }: MessageViewProps) {
  const session = useOrgSessionStore((s) => s.session);
  const [topicResult, setTopicResult] = useState<string | null>(null);
  const [publishResult, setPublishResult] = useState<string | null>(null);
  const [noteOpen, setNoteOpen] = useState(false);
  const citations = useMemo(() => uniqueCitations(message.citations), [message.citations]);
  const team = isTeamWorkspace(session);

  if (message.role === "user") return userMessage(message);

  const streaming = message.streaming === true;
  const waiting = streaming && message.content.trim() === "";
  const finished = !streaming;
  const keep =
    finished && message.content.trim().length > 40 && !!projectId && !!conversationId && !!session?.orgId;
  const publish = finished && team && !hidePublish && !!projectId && message.content.trim() !== "";
  const suggestions = finished && team && !!onSuggestSend && isFeedWelcomeAnswer(message.content);
  const result = topicResult ?? publishResult;
  const label = knowledgeLabel(resolveWorkspaceKind(session));

  return (
    <div data-testid="message" data-role="assistant" data-message-id={message.id} data-streaming={streaming} className="flex gap-2">
      <Logo size={32} className="mt-1 shrink-0" />
      <div className="min-w-0 max-w-[min(75%,52rem)] rounded-2xl rounded-tl-sm border border-border bg-card/60 px-4 py-2 text-sm">
        {waiting ? (
          <WaitingCard citations={citations} statusHint={statusHint} />
        ) : (
          <div data-testid="message-content" className="break-words">
            <Markdown content={message.content} streaming={streaming} />
            {streaming && <span data-testid="stream-cursor" className="ml-0.5 inline-block h-4 w-1.5 animate-pulse bg-primary align-middle" />}
          </div>
        )}
        {finished && <Sources citations={citations} />}
        {(keep || publish || result) && (
          <div className="mt-2 flex items-center gap-2 border-t border-border pt-1.5">
            {keep && (
              <KeepAsTopic message={message} projectId={projectId!} conversationId={conversationId!} team={team} onResult={setTopicResult} />
            )}
            {publish && <PublishAnswer label={label} onOpen={() => setNoteOpen(true)} />}
            {result && (
              <span data-testid="action-result" className="ml-auto truncate text-[11px] text-emerald-500">
                {result}
              </span>
            )}
          </div>
        )}
        {noteOpen && projectId && (
          <TeamNoteDialog
            open
            projectId={projectId}
            initialContent={message.content}
            onClose={() => setNoteOpen(false)}
            onPublished={(text) => setPublishResult(text)}
          />
        )}
        {suggestions && <SuggestionChips onPick={onSuggestSend!} />}
      </div>
    </div>
  );
}
