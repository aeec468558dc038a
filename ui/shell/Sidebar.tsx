// The left column: brand, add-knowledge button, projects, the active
// project's conversations, knowledge shortcuts and the way into settings.
import { useState, type KeyboardEvent, type ReactNode } from "react";
import {
  BookOpen,
  ChevronDown,
  ChevronRight,
  FileText,
  Folder,
  GitBranch,
  Library,
  MessageSquare,
  Plus,
  Settings,
  Sparkles,
  Trash2,
  Upload,
  Users,
  type LucideIcon,
} from "lucide-react";
import { useOrgSessionStore, type OrgSession } from "../shared/orgSession";
import {
  isBusinessAudience,
  isCompanyKnowledgeVisible,
  isMemberView,
  isTeamWorkspace,
  resolveWorkspaceKind,
} from "../shared/workspace";
import type { Conversation, Project } from "../shared/types";
import { chatCommands, displayTitle, isPlaceholderTitle } from "../chat";
import { useConversationStore } from "../shared/conversationStore";
import { knowledgeLabel } from "../knowledge";
import { useProjectStore } from "../shared/projectStore";
import { relativeTime } from "../util/time";
import { newConversation, openAddProjectOrUpload, openKnowledgePanel } from "./actions";
import { useLayoutStore, type RightTab } from "../shared/layoutStore";
import { Logo } from "../shared/Logo";

const PROJECT_ICONS: Record<string, LucideIcon> = { git_remote: GitBranch, confluence: FileText, kb: Library };

export interface KnowledgeShortcut {
  label: string;
  tab: RightTab;
}

// The shortcuts into the knowledge panel that the workspace offers.
export function knowledgeShortcuts(session: OrgSession | null | undefined): KnowledgeShortcut[] {
  const business = isBusinessAudience(session);
  const member = isMemberView(session);
  const list: KnowledgeShortcut[] = [
    { label: business ? "Files" : "Memory", tab: "memory" },
    { label: member ? "Topics" : "Contexts", tab: "contexts" },
  ];
  if (isTeamWorkspace(session)) list.push({ label: "Team", tab: "team" });
  if (!business) {
    if (!member) list.push({ label: "Analyze", tab: "analysis" });
    if (isCompanyKnowledgeVisible(session))
      list.push({ label: knowledgeLabel(resolveWorkspaceKind(session)), tab: "company-kb" });
  }
  return list;
}

const SHORTCUT_ICONS: Record<string, LucideIcon> = {
  memory: BookOpen,
  contexts: Sparkles,
  team: Users,
  analysis: GitBranch,
  "company-kb": Library,
};

function Section(props: {
  title: string;
  open: boolean;
  onToggle: () => void;
  action?: ReactNode;
  testId: string;
  children: ReactNode;
}) {
  return (
    <section data-testid={props.testId} className="mt-3">
      <div className="flex items-center gap-1 px-2">
        <button
          type="button"
          aria-expanded={props.open}
          onClick={props.onToggle}
          className="flex flex-1 items-center gap-1 text-xs font-semibold uppercase tracking-wide text-muted-foreground hover:text-foreground"
        >
          {props.open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
          {props.title}
        </button>
        {props.action}
      </div>
      {props.open && <div className="mt-1 space-y-0.5">{props.children}</div>}
    </section>
  );
}

function SmallButton({ title, onClick, children }: { title: string; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={onClick}
      className="rounded p-1 text-muted-foreground hover:bg-secondary hover:text-foreground"
    >
      {children}
    </button>
  );
}

function ProjectRow({ project, active, onChoose }: { project: Project; active: boolean; onChoose: () => void }) {
  const Icon = PROJECT_ICONS[project.type] ?? Folder;
  return (
    <button
      type="button"
      data-testid="project-row"
      data-project-id={project.id}
      data-project-type={project.type}
      data-active={active}
      onClick={onChoose}
      className={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm ${
        active ? "bg-primary/15 text-primary" : "hover:bg-secondary"
      }`}
    >
      <Icon size={14} className="shrink-0" data-icon={project.type in PROJECT_ICONS ? project.type : "folder"} />
      <span className="min-w-0 flex-1 truncate">{project.name}</span>
      <span data-testid="project-status" className="shrink-0 rounded-full bg-secondary px-1.5 py-0.5 text-[10px] text-muted-foreground">
        {project.status}
      </span>
    </button>
  );
}

function ConversationRow({ conversation, active }: { conversation: Conversation; active: boolean }) {
  const placeholder = isPlaceholderTitle(conversation.title);
  const choose = () => useConversationStore.getState().setActiveConversation(conversation.id);
  const onKey = (event: KeyboardEvent) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      choose();
    }
  };
  const remove = async () => {
    try {
      await chatCommands.deleteConversation(conversation.id);
      useConversationStore.getState().removeConversation(conversation.id);
    } catch (err) {
      console.error("Failed to delete conversation:", err);
    }
  };
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="conversation-row"
      data-conversation-id={conversation.id}
      data-active={active}
      onClick={choose}
      onKeyDown={onKey}
      className={`group flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 text-sm ${
        active ? "bg-primary/15 text-primary" : "hover:bg-secondary"
      }`}
    >
      <MessageSquare size={14} className={`shrink-0 ${placeholder ? "opacity-40" : ""}`} />
      <div className="min-w-0 flex-1">
        <div className={`truncate ${placeholder ? "italic text-muted-foreground" : ""}`}>{displayTitle(conversation.title)}</div>
        <div className="truncate text-[11px] text-muted-foreground">{relativeTime(conversation.updatedAt)}</div>
      </div>
      <button
        type="button"
        title="Delete conversation"
        aria-label="Delete conversation"
        onClick={(event) => {
          event.stopPropagation();
          void remove();
        }}
        className="invisible shrink-0 rounded p-1 text-muted-foreground hover:text-red-400 group-hover:visible"
      >
        <Trash2 size={13} />
      </button>
    </div>
  );
}

interface SectionState {
  open: boolean;
  onToggle: () => void;
}

function SidebarBrand({ business }: { business: boolean }) {
  return (
    <>
      <div className="flex items-center gap-2 px-3 pt-3">
        <Logo size={32} rounded="xl" />
        <div className="min-w-0 leading-tight">
          <div className="font-display text-sm font-bold">Quenza</div>
          <div className="truncate text-[11px] text-muted-foreground">Talk · Chat · Knowledge</div>
        </div>
      </div>
      <div className="px-3 pt-3">
        <button
          type="button"
          data-testid="add-knowledge"
          onClick={openAddProjectOrUpload}
          className="flex w-full items-center justify-center gap-1.5 rounded-md bg-primary px-3 py-2 text-sm font-medium text-primary-foreground hover:opacity-90"
        >
          {business ? <Upload size={14} /> : <Plus size={14} />}
          {business ? "Upload files" : "Add knowledge"}
        </button>
      </div>
    </>
  );
}

function chooseProject(id: string): void {
  useProjectStore.getState().setActiveProject(id);
  const layout = useLayoutStore.getState();
  if (layout.layoutMode !== "wide") layout.setLeftSidebarCollapsed(true);
}

function ProjectsSection({ business, open, onToggle }: SectionState & { business: boolean }) {
  const projects = useProjectStore((s) => s.projects);
  const activeProjectId = useProjectStore((s) => s.activeProjectId);
  return (
    <Section
      testId="sidebar-projects"
      title={business ? "Workspaces" : "Projects"}
      open={open}
      onToggle={onToggle}
      action={
        <SmallButton title={business ? "Upload business files" : "Add project"} onClick={openAddProjectOrUpload}>
          <Plus size={13} />
        </SmallButton>
      }
    >
      {projects.length === 0 ? (
        <div className="px-3 py-1 text-xs text-muted-foreground">
          <div>{business ? "No files yet" : "No projects yet"}</div>
          <button type="button" onClick={openAddProjectOrUpload} className="mt-1 text-primary hover:underline">
            {business ? "Upload Excel / Word / PDF" : "Add your first project"}
          </button>
        </div>
      ) : (
        projects.map((p) => (
          <ProjectRow key={p.id} project={p} active={p.id === activeProjectId} onChoose={() => chooseProject(p.id)} />
        ))
      )}
    </Section>
  );
}

function ConversationsSection({ projectId, open, onToggle }: SectionState & { projectId: string }) {
  const conversations = useConversationStore((s) => s.conversations);
  const activeConversationId = useConversationStore((s) => s.activeConversationId);
  const projectConversations = conversations.filter((c) => c.projectId === projectId);
  return (
    <Section
      testId="sidebar-conversations"
      title="Conversations"
      open={open}
      onToggle={onToggle}
      action={
        <SmallButton title="New conversation" onClick={() => void newConversation()}>
          <Plus size={13} />
        </SmallButton>
      }
    >
      {projectConversations.length === 0 ? (
        <div className="px-3 py-1 text-xs text-muted-foreground">
          <div>No conversations</div>
          <button type="button" onClick={() => void newConversation()} className="mt-1 text-primary hover:underline">
            Start chatting
          </button>
        </div>
      ) : (
        projectConversations.map((c) => (
          <ConversationRow key={c.id} conversation={c} active={c.id === activeConversationId} />
        ))
      )}
    </Section>
  );
}

function KnowledgeShortcuts() {
  const session = useOrgSessionStore((s) => s.session);
  return (
    <section data-testid="sidebar-knowledge" className="mt-3">
      <div className="px-3 text-xs font-semibold uppercase tracking-wide text-muted-foreground">Knowledge</div>
      <div className="mt-1 space-y-0.5">
        {knowledgeShortcuts(session).map((s) => {
          const Icon = SHORTCUT_ICONS[s.tab] ?? BookOpen;
          return (
            <button
              key={s.tab}
              type="button"
              data-testid="knowledge-shortcut"
              data-tab={s.tab}
              onClick={() => openKnowledgePanel(s.tab)}
              className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-secondary"
            >
              <Icon size={14} />
              {s.label}
            </button>
          );
        })}
      </div>
    </section>
  );
}

export function Sidebar() {
  const session = useOrgSessionStore((s) => s.session);
  const activeProjectId = useProjectStore((s) => s.activeProjectId);
  const [projectsOpen, setProjectsOpen] = useState(true);
  const [conversationsOpen, setConversationsOpen] = useState(true);
  const business = isBusinessAudience(session);

  return (
    <nav data-testid="sidebar-content" className="flex h-full w-[min(268px,85vw)] flex-col overflow-hidden">
      <SidebarBrand business={business} />

      <div className="min-h-0 flex-1 overflow-y-auto px-1 pb-2">
        <ProjectsSection business={business} open={projectsOpen} onToggle={() => setProjectsOpen((v) => !v)} />

        {activeProjectId && (
          <ConversationsSection projectId={activeProjectId} open={conversationsOpen} onToggle={() => setConversationsOpen((v) => !v)} />
        )}

        {activeProjectId && <KnowledgeShortcuts />}
      </div>

      <div className="border-t border-border px-2 py-2">
        <button
          type="button"
          data-testid="sidebar-settings"
          onClick={() => useLayoutStore.getState().openSettings()}
          className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-secondary"
        >
          <Settings size={14} />
          Settings
        </button>
      </div>
    </nav>
  );
}
