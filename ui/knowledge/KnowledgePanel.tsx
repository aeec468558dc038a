// The right panel: its tab bar and the memory tab (file list, file view and
// imports); the other tabs host their own views.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import {
  BarChart3,
  BookOpen,
  Building2,
  Check,
  FilePlus,
  FolderPlus,
  Info,
  Loader2,
  Notebook,
  Tags,
  Users,
  X,
  type LucideIcon,
} from "lucide-react";
import { useOrgSessionStore, type OrgSession } from "../shared/orgSession";
import { controlPlaneRequest } from "../shared/controlPlane";
import {
  isBusinessAudience,
  isCompanyKnowledgeVisible,
  isMemberView,
  isTeamWorkspace,
  isWorkspaceAdmin,
  resolveWorkspaceKind,
  workspaceWording,
} from "../shared/workspace";
import type { KnowledgeFile } from "./types";
import type { Project } from "../shared/types";
import { useEvent } from "../api/useEvent";
import { useLayoutStore, type RightTab } from "../shared/layoutStore";
import { summaryFrom, useTeamUnreadStore } from "../shared/teamUnreadStore";
import { AnalysisTab } from "./AnalysisTab";
import { knowledgeCommands } from "./commands";
import { CitedSource } from "./CitedSource";
import { useCitedSourceStore } from "./citedSource";
import { CompanyRepoBrowser } from "./CompanyRepoBrowser";
import { DetailsTab } from "./DetailsTab";
import { categoryIcon, fileDisplayTitle, formatCount, KIND_LOOK, knowledgeFileKind } from "./display";
import { FileView } from "./FileView";
import { ListOrder, onFileList } from "./fileLists";
import { chooseFiles } from "./choose";
import { addChosenPaths, IDLE, IMPORT_DONE_EVENT, type ImportDone, type ImportStatus } from "./importFlow";
import { RefusalList } from "./RefusalList";
import { useAnalysisLogLines, useKnowledgeStatus } from "./knowledgeStatus";
import { useProjectStore } from "../shared/projectStore";
import { countNoun } from "../util/text";

export const KNOWLEDGE_EXTENSIONS = ["md", "markdown", "pdf", "xlsx", "xls", "ods", "csv", "docx", "txt", "jpg", "jpeg", "png", "webp", "gif"];
export const UNREAD_POLL_MS = 10_000;

interface TabDef {
  id: RightTab;
  label: string;
  short: string;
  icon: LucideIcon;
}

// The tabs a workspace shows, in order.
export function panelTabs(session: OrgSession | null): TabDef[] {
  const member = isMemberView(session);
  const tab = (id: RightTab, label: string, icon: LucideIcon, short = label): TabDef => ({ id, label, short, icon });
  const topics = member ? tab("contexts", "Topics", Tags) : tab("contexts", "Contexts", Tags);
  const details = member ? tab("details", "About", Info) : tab("details", "Details", Info);
  const tabs: TabDef[] = [];
  const business = isBusinessAudience(session);
  tabs.push(business ? tab("memory", "Files", BookOpen) : tab("memory", "Memory", BookOpen));
  if (isTeamWorkspace(session)) tabs.push(tab("team", "Team", Users));
  tabs.push(topics, tab("journal", "Journal", Notebook));
  if (!business && isCompanyKnowledgeVisible(session)) tabs.push(tab("company-kb", "Company", Building2));
  tabs.push(details);
  if (!business && !member) tabs.push(tab("analysis", "Analyze", BarChart3));
  return tabs;
}

// The tab to show instead of one the workspace does not offer; `team` is
// left as it is.
export function fallbackTab(session: OrgSession | null, tab: RightTab): RightTab {
  const business = isBusinessAudience(session);
  if ((business || isMemberView(session)) && tab === "analysis") return "memory";
  if (business && tab === "company-kb") return "memory";
  if (!isCompanyKnowledgeVisible(session) && tab === "company-kb") return "memory";
  return tab;
}

export const unreadBadge = (total: number): string => (total > 99 ? "99+" : String(total));

// Groups by category in the order of each group's first file; files
// without one, and "Other"/"other", are "Your files".
export function groupFiles(files: KnowledgeFile[]): Array<{ name: string; files: KnowledgeFile[] }> {
  const groups = new Map<string, KnowledgeFile[]>();
  for (const file of files) {
    const c = file.category;
    const name = !c || c === "Other" || c === "other" ? "Your files" : c;
    const list = groups.get(name);
    if (list) list.push(file);
    else groups.set(name, [file]);
  }
  return [...groups.entries()].map(([name, list]) => ({ name, files: list }));
}

function useUnreadPolling(team: boolean) {
  useEffect(() => {
    const store = useTeamUnreadStore.getState();
    if (!team) {
      store.setFromSummary({ total: 0, rooms: [] });
      return;
    }
    let live = true;
    const poll = () => {
      controlPlaneRequest("/collab/unread")
        .then((answer) => {
          if (live) useTeamUnreadStore.getState().setFromSummary(summaryFrom(answer));
        })
        .catch(() => undefined);
    };
    poll();
    const timer = setInterval(poll, UNREAD_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [team]);
}

export interface PanelFiles {
  files: KnowledgeFile[];
  // Replaces the list when the project is still the active one.
  replaceFiles: (projectId: string, files: KnowledgeFile[]) => void;
  reload: (projectId: string) => Promise<void>;
}

function usePanelFiles(activeProjectId: string | null, onProjectChange: () => void): PanelFiles {
  const [files, setFiles] = useState<KnowledgeFile[]>([]);
  const [order] = useState(() => new ListOrder());
  const show = useCallback(
    (projectId: string, next: KnowledgeFile[], ticket: number) => {
      if (useProjectStore.getState().activeProjectId === projectId && order.accept(ticket)) setFiles(next);
    },
    [order],
  );
  // A list already read (an import's result) is the newest one there is.
  const replaceFiles = useCallback((projectId: string, next: KnowledgeFile[]) => show(projectId, next, order.begin()), [show, order]);
  const reload = useCallback(
    async (projectId: string) => {
      const ticket = order.begin();
      try {
        show(projectId, await knowledgeCommands.listKnowledgeFiles(projectId), ticket);
      } catch (err) {
        console.warn("Failed to load knowledge files:", err);
      }
    },
    [show, order],
  );
  useEffect(() => onFileList(replaceFiles), [replaceFiles]);
  const changed = useRef(onProjectChange);
  changed.current = onProjectChange;

  useEffect(() => {
    if (!activeProjectId) {
      order.accept(order.begin());
      setFiles([]);
      return;
    }
    changed.current();
    void reload(activeProjectId);
  }, [activeProjectId, reload, order]);

  // A feed reloads the project active when it ends, and so does an analysis
  // of the active project, whichever view started it, so the list holds
  // every document the run wrote.
  const reloadActive = () => {
    const current = useProjectStore.getState().activeProjectId;
    if (current) void reload(current);
  };
  useEvent(activeProjectId ? "feed-done" : null, reloadActive);
  useEvent(activeProjectId ? `analysis-done-${activeProjectId}` : null, reloadActive);
  // So does any import of the active project, whichever view started it.
  useEvent(activeProjectId ? IMPORT_DONE_EVENT : null, (payload) => {
    const current = useProjectStore.getState().activeProjectId;
    if (current && (payload as ImportDone | null)?.projectId === current) void reload(current);
  });

  return { files, replaceFiles, reload };
}

export interface TabContext {
  project: Project | null;
  panelFiles: PanelFiles;
  // Opens a file in the memory tab.
  openFile: (file: KnowledgeFile) => void;
  showMemory: () => void;
}

// The tabs other features fill: the shell hands in their views.
export interface PanelViews {
  team?: ReactNode;
  topics?: ReactNode;
  journal?: (projectId: string) => ReactNode;
}

export function KnowledgePanel({ views = {} }: { views?: PanelViews }) {
  const session = useOrgSessionStore((s) => s.session);
  const activeTab = useLayoutStore((s) => s.activeRightTab);
  const setRightTab = useLayoutStore((s) => s.setRightTab);
  const toggleRightPanel = useLayoutStore((s) => s.toggleRightPanel);
  const activeProjectId = useProjectStore((s) => s.activeProjectId);
  const project = useProjectStore((s) => s.projects.find((p) => p.id === s.activeProjectId) ?? null);
  const unread = useTeamUnreadStore((s) => s.total);
  const team = isTeamWorkspace(session);

  const [selected, setSelected] = useState<KnowledgeFile | null>(null);
  const [content, setContent] = useState("");
  const [loading, setLoading] = useState(false);
  const [status, setStatus] = useState<ImportStatus>(IDLE);
  const selectedRef = useRef<KnowledgeFile | null>(null);
  selectedRef.current = selected;

  const citedRequest = useCitedSourceStore((s) => s.request);
  const clearCited = useCitedSourceStore((s) => s.clear);
  const cited = citedRequest && citedRequest.projectId === activeProjectId ? citedRequest.citation : null;

  const panelFiles = usePanelFiles(activeProjectId, () => {
    setSelected(null);
    setContent("");
  });

  useUnreadPolling(team);
  const log = useAnalysisLogLines(activeProjectId);
  const knowledgeStatus = useKnowledgeStatus(project, panelFiles.files.length);

  useEffect(() => {
    const next = fallbackTab(session, activeTab);
    if (next !== activeTab) setRightTab(next);
  }, [session, activeTab, setRightTab]);

  const openFile = useCallback(async (file: KnowledgeFile) => {
    useCitedSourceStore.getState().clear();
    setSelected(file);
    setContent("");
    setLoading(true);
    let text: string;
    try {
      text = await knowledgeCommands.readKnowledgeFile(file.filepath);
    } catch {
      text = "Error loading file content.";
    }
    if (selectedRef.current === file) {
      setContent(text);
      setLoading(false);
    }
  }, []);

  const callbacks = { setStatus, showFiles: panelFiles.replaceFiles };
  const addFiles = () =>
    void addChosenPaths(
      () => chooseFiles({ multiple: true, filters: [{ name: "Knowledge files & photos", extensions: KNOWLEDGE_EXTENSIONS }] }),
      "Could not open the file picker.",
      callbacks,
    );
  const addFolder = () => void addChosenPaths(() => chooseFiles({ directory: true }), "Could not open the folder picker.", callbacks);

  const tabs = panelTabs(session);
  const context: TabContext = {
    project,
    panelFiles,
    openFile: (file) => {
      setRightTab("memory");
      void openFile(file);
    },
    showMemory: () => setRightTab("memory"),
  };

  let body: ReactNode = null;
  if (activeTab === "memory" && cited) {
    body = <CitedSource citation={cited} projectId={activeProjectId} onBack={clearCited} />;
  } else if (activeTab === "memory") {
    body = selected ? (
      <FileView
        file={selected}
        content={content}
        loading={loading}
        onBack={() => {
          setSelected(null);
          setContent("");
        }}
      />
    ) : (
      <MemoryTab session={session} files={panelFiles.files} status={status} onDismiss={() => setStatus(IDLE)} onAddFiles={addFiles} onAddFolder={addFolder} onOpen={(f) => void openFile(f)} />
    );
  } else if (activeTab === "company-kb") {
    const folder = project?.metadata?.kbFolderPath;
    body = <CompanyRepoBrowser projectId={project?.id ?? null} folderPrefix={typeof folder === "string" ? folder : null} />;
  } else if (activeTab === "journal" && !project) {
    body = <p className="p-4 text-sm text-muted-foreground">Open a workspace to start your Personal Journal.</p>;
  } else if (activeTab === "journal" && project) {
    body = views.journal?.(project.id) ?? null;
  } else if (activeTab === "details") {
    body = <DetailsTab project={project} panelFiles={panelFiles} status={knowledgeStatus} admin={isWorkspaceAdmin(session)} member={isMemberView(session)} />;
  } else if (activeTab === "analysis") {
    body = <AnalysisTab context={context} log={log} />;
  } else if (activeTab === "team") {
    body = views.team ?? null;
  } else if (activeTab === "contexts") {
    body = views.topics ?? null;
  }

  return (
    <div className="flex h-full min-h-0 w-full flex-col" data-testid="knowledge-panel-content" data-tab={activeTab}>
      <div className="flex items-start gap-1 border-b border-border p-2">
        <div className="grid flex-1 grid-cols-2 gap-1" role="tablist">
          {tabs.map((t) => {
            const Icon = t.icon;
            const badge = t.id === "team" && unread > 0;
            return (
              <button
                key={t.id}
                type="button"
                role="tab"
                aria-selected={activeTab === t.id}
                data-tab-id={t.id}
                title={badge ? `Team \u00b7 ${unread} unread` : t.label}
                onClick={() => setRightTab(t.id)}
                className={`flex items-center gap-1.5 rounded-md px-2 py-1.5 text-xs ${
                  activeTab === t.id ? "bg-primary/15 font-semibold text-primary" : "hover:bg-secondary"
                }`}
              >
                <Icon size={14} aria-hidden />
                <span className="truncate">{t.short}</span>
                {badge && (
                  <span className="ml-auto rounded-full bg-red-500 px-1.5 text-[10px] font-bold text-white" data-testid="team-unread-badge">
                    {unreadBadge(unread)}
                  </span>
                )}
              </button>
            );
          })}
        </div>
        <button type="button" title="Close panel" aria-label="Close panel" className="rounded p-1.5 hover:bg-secondary" onClick={toggleRightPanel}>
          <X size={14} />
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto">{body}</div>
    </div>
  );
}

interface MemoryTabProps {
  session: OrgSession | null;
  files: KnowledgeFile[];
  status: ImportStatus;
  onDismiss: () => void;
  onAddFiles: () => void;
  onAddFolder: () => void;
  onOpen: (file: KnowledgeFile) => void;
}

const STRIP_TONE: Record<string, string> = {
  importing: "border-border bg-secondary/60",
  success: "border-emerald-500/40 bg-emerald-500/10 text-emerald-700 dark:text-emerald-300",
  empty: "border-amber-500/40 bg-amber-500/10 text-amber-700 dark:text-amber-300",
  error: "border-red-500/40 bg-red-500/10 text-red-700 dark:text-red-300",
};

function MemoryTab({ session, files, status, onDismiss, onAddFiles, onAddFolder, onOpen }: MemoryTabProps) {
  const admin = isWorkspaceAdmin(session);
  const importing = status.kind === "importing";
  const button =
    "inline-flex items-center gap-1 rounded-md border border-border px-2 py-1 text-xs hover:bg-secondary disabled:cursor-not-allowed disabled:opacity-50";
  return (
    <div className="flex flex-col gap-2 p-3" data-testid="memory-tab">
      <div className="flex items-center gap-2">
        <h3 className="flex-1 font-display text-base font-semibold">{admin ? "Knowledge Base" : "Your files"}</h3>
        <button type="button" className={button} title="Add documents (Word, PDF, notes, images…)" disabled={importing} onClick={onAddFiles}>
          <FilePlus size={12} /> + Files
        </button>
        <button type="button" className={button} title="Add a folder of documents" disabled={importing} onClick={onAddFolder}>
          <FolderPlus size={12} /> + Folder
        </button>
      </div>
      {status.kind !== "idle" && status.message && (
        <div className={`flex items-center gap-2 rounded-md border px-2 py-1.5 text-xs ${STRIP_TONE[status.kind]}`} data-testid="import-status" data-kind={status.kind}>
          {importing && <Loader2 size={12} className="animate-spin" />}
          {status.kind === "success" && <Check size={12} />}
          <span className="flex-1" data-testid="import-status-text">{status.message}</span>
          {!importing && (
            <button type="button" title="Dismiss" aria-label="Dismiss" className="rounded p-0.5 hover:bg-black/10" onClick={onDismiss}>
              <X size={12} />
            </button>
          )}
        </div>
      )}
      {status.kind !== "idle" && <RefusalList refused={status.refused} testId="import-refused" />}
      {files.length === 0 ? <EmptyFiles session={session} /> : <FileList files={files} onOpen={onOpen} />}
    </div>
  );
}

function EmptyFiles({ session }: { session: OrgSession | null }) {
  let title: string;
  let hint: ReactNode;
  if (resolveWorkspaceKind(session) === "personal") {
    title = `${workspaceWording(session).workspace} is empty`;
    hint = (
      <>
        Upload a note, receipt, PDF, or document to start. I answer from what you add.
        <span className="block">· Meeting notes or journal entries</span>
        <span className="block">· Policies, manuals, or study notes</span>
        <span className="block">· Receipts / invoices (images or PDF)</span>
      </>
    );
  } else if (!isWorkspaceAdmin(session)) {
    title = "Nothing shared yet";
    hint = "Share a document in chat or tap + Files \u2014 you\u2019ll only see what you add.";
  } else {
    title = "No knowledge files yet";
    hint = "Upload documents or analyze a project so answers can cite your knowledge.";
  }
  return (
    <div className="rounded-lg border border-dashed border-border p-4 text-center" data-testid="memory-empty">
      <div className="text-sm font-medium">{title}</div>
      <div className="mt-1 text-xs text-muted-foreground">{hint}</div>
    </div>
  );
}

function FileList({ files, onOpen }: { files: KnowledgeFile[]; onOpen: (file: KnowledgeFile) => void }) {
  return (
    <div className="space-y-3" data-testid="memory-files">
      {groupFiles(files).map((group) => (
        <section key={group.name} data-group={group.name}>
          <h4 className="mb-1 text-[11px] font-semibold uppercase tracking-wide text-muted-foreground">{group.name}</h4>
          <ul className="space-y-0.5">
            {group.files.map((file) => {
              const kind = knowledgeFileKind(file);
              const look = KIND_LOOK[kind];
              const Icon = categoryIcon(file.category) ?? look.icon;
              return (
                <li key={file.id}>
                  <button
                    type="button"
                    data-filename={file.filename}
                    className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left hover:bg-secondary"
                    onClick={() => onOpen(file)}
                  >
                    <Icon size={16} className={`shrink-0 ${look.colour}`} aria-hidden />
                    <span className="min-w-0 flex-1">
                      <span className="block truncate text-sm">{fileDisplayTitle(file.filename)}</span>
                      <span className="block text-xs text-muted-foreground">
                        {kind}
                        {file.wordCount != null ? ` \u00b7 ${formatCount(file.wordCount)} ${countNoun(file.wordCount, "word")}` : ""}
                      </span>
                    </span>
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      ))}
    </div>
  );
}
