// The main area while no conversation is active: what the workspace is
// for, and the two roads into a conversation, Talk first.
import { MessageSquare, Mic } from "lucide-react";
import { useOrgSessionStore } from "../shared/orgSession";
import { isBusinessAudience } from "../shared/workspace";
import { AgenticOnboarding, chatCommands, emptyChatTitle, isPlaceholderTitle } from "../chat";
import { useConversationStore } from "../shared/conversationStore";
import { useProjectStore } from "../shared/projectStore";
import { useSettingsStore } from "../settings";
import { openAddProjectOrUpload } from "./actions";
import { useLayoutStore } from "../shared/layoutStore";
import { Logo } from "../shared/Logo";

export interface WelcomeText {
  headline: string;
  text: string;
}

export function welcomeText(status: string | null, business: boolean): WelcomeText {
  if (status === null) {
    return business
      ? {
          headline: "Speak to your files",
          text: "Upload Excel, Word, or PDF — then Talk or Chat with your private business knowledge.",
        }
      : {
          headline: "Speak to your knowledge",
          text: "Connect a repo, folder, or Confluence space — then Talk first, Chat when you need depth.",
        };
  }
  if (status === "ready") {
    return {
      headline: "Ready when you are",
      text: business
        ? "Your files are indexed. Start Talk, or open Chat for longer answers."
        : "Knowledge is ready. Start Talk, or open Chat for longer answers.",
    };
  }
  if (status === "analyzing") {
    return { headline: "Indexing your knowledge…", text: "This may take a few minutes. You can still open Chat meanwhile." };
  }
  return {
    headline: "Almost ready",
    text: business ? "Upload more files anytime, then start Talk." : "Add sources or run analysis, then start Talk.",
  };
}

// Makes a conversation of the active project active: an empty placeholder
// one, else the project's first, else a new one.
export async function ensureConversation(projectId: string): Promise<void> {
  const store = useConversationStore.getState();
  const own = store.conversations.filter((c) => c.projectId === projectId);
  const found =
    own.find((c) => isPlaceholderTitle(c.title) && (store.messages[c.id]?.length ?? 0) === 0) ?? own[0];
  if (found) {
    store.setActiveConversation(found.id);
    return;
  }
  const made = await chatCommands.createConversation(projectId, emptyChatTitle());
  const s = useConversationStore.getState();
  s.addConversation(made);
  s.setActiveConversation(made.id);
}

const BUSINESS_CHIPS = ["Excel / CSV", "Word / PDF", "Mixed upload"];
const SOURCE_CHIPS = ["Git", "Folder", "Confluence"];

export function WelcomeView() {
  const session = useOrgSessionStore((s) => s.session);
  const agentic = useSettingsStore((s) => s.agenticMode);
  const project = useProjectStore((s) => s.projects.find((p) => p.id === s.activeProjectId) ?? null);
  const business = isBusinessAudience(session);

  if (agentic && !project && !business) return <AgenticOnboarding />;

  const productName = session?.branding?.productName?.trim() || "Quenza";
  const { headline, text } = welcomeText(project ? project.status : null, business);

  const open = (withTalk: boolean) => {
    if (!project) {
      openAddProjectOrUpload();
      return;
    }
    ensureConversation(project.id)
      .then(() => {
        if (withTalk) useLayoutStore.getState().requestStartTalk();
      })
      .catch((err) => console.error(withTalk ? "Failed to start Talk:" : "Failed to start chat:", err));
  };

  const chipClass = "rounded-full border border-border px-3 py-1 text-xs hover:border-primary/50 hover:bg-primary/10";

  return (
    <section data-testid="welcome-view" className="flex h-full items-center justify-center overflow-y-auto p-6">
      <div className="flex max-w-xl flex-col items-center text-center">
        <Logo size={72} rounded="2xl" className="ring-4 ring-primary/20" />
        <div className="mt-3 text-xs font-semibold uppercase tracking-wide text-primary">Knowledge · Voice · Team</div>
        <h1 className="mt-1 font-display text-3xl font-bold">{productName}</h1>
        <h2 data-testid="welcome-headline" className="mt-6 text-xl font-semibold">
          {headline}
        </h2>
        <p data-testid="welcome-text" className="mt-2 text-sm text-muted-foreground">
          {text}
        </p>
        <div className="mt-5 flex gap-3">
          <button
            type="button"
            data-testid="welcome-start-talk"
            onClick={() => open(true)}
            className="flex items-center gap-2 rounded-lg bg-primary px-4 py-2 text-sm font-medium text-primary-foreground"
          >
            <Mic size={16} /> Start Talk
          </button>
          <button
            type="button"
            data-testid="welcome-chat"
            onClick={() => open(false)}
            className="flex items-center gap-2 rounded-lg border border-border px-4 py-2 text-sm font-medium hover:bg-primary/10"
          >
            <MessageSquare size={16} /> Chat
          </button>
        </div>
        <button type="button" data-testid="welcome-add-knowledge" onClick={openAddProjectOrUpload} className="mt-4 text-sm text-primary hover:underline">
          {business ? "Add knowledge — upload files" : "Add knowledge — connect a source"}
        </button>
        {project ? (
          <div data-testid="welcome-project" className="mt-3 text-xs text-muted-foreground">
            {project.name + (project.status ? ` · ${project.status}` : "")}
          </div>
        ) : (
          <div className="mt-3 flex flex-wrap justify-center gap-2">
            {(business ? BUSINESS_CHIPS : SOURCE_CHIPS).map((chip) => (
              <button key={chip} type="button" className={chipClass} onClick={openAddProjectOrUpload}>
                {chip}
              </button>
            ))}
          </div>
        )}
      </div>
    </section>
  );
}
