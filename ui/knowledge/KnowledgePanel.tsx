// The right panel: its tab bar and the memory tab (file list, file view and
// imports); the other tabs host their own views.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useOrgSessionStore, type OrgSession } from "../shared/orgSession";
import { isMemberView, isTeamWorkspace, isWorkspaceAdmin } from "../shared/workspace";
import type { KnowledgeFile } from "./types";
import type { Project } from "../shared/types";
import { useLayoutStore, type RightTab } from "../shared/layoutStore";
import { useTeamUnreadStore } from "../shared/teamUnreadStore";
import { AnalysisTab } from "./AnalysisTab";
import { knowledgeCommands } from "./commands";
import { CitedSource } from "./CitedSource";
import { useCitedSourceStore } from "./citedSource";
import { CompanyRepoBrowser } from "./CompanyRepoBrowser";
import { DetailsTab } from "./DetailsTab";
import { FileView } from "./FileView";
import { chooseFiles } from "./choose";
import { addChosenPaths, IDLE, type ImportStatus } from "./importFlow";
import { MemoryTab } from "./MemoryTab";
import { PanelTabBar } from "./PanelTabBar";
import { usePanelFiles, type PanelFiles, type TabContext } from "./panelFiles";
import { fallbackTab, useUnreadPolling } from "./panelTabs";
import { useAnalysisLogLines, useKnowledgeStatus, type KnowledgeStatus } from "./knowledgeStatus";
import type { RagCitation } from "../shared/types";
import { useProjectStore } from "../shared/projectStore";

export const KNOWLEDGE_EXTENSIONS = ["md", "markdown", "pdf", "xlsx", "xls", "ods", "csv", "docx", "txt", "jpg", "jpeg", "png", "webp", "gif"];

// The tabs other features fill: the shell hands in their views.
export interface PanelViews {
  team?: ReactNode;
  topics?: ReactNode;
  journal?: (projectId: string) => ReactNode;
}

// The file the memory tab shows, read when it is opened; a later open wins
// over a read still in flight.
function useFileSelection() {
  const [selected, setSelected] = useState<KnowledgeFile | null>(null);
  const [content, setContent] = useState("");
  const [loading, setLoading] = useState(false);
  const selectedRef = useRef<KnowledgeFile | null>(null);
  selectedRef.current = selected;

  const close = useCallback(() => {
    setSelected(null);
    setContent("");
  }, []);
  const open = useCallback(async (file: KnowledgeFile) => {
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
  return { selected, content, loading, open, close };
}

type FileSelection = ReturnType<typeof useFileSelection>;

// The memory tab's + Files and + Folder, and the status strip they feed.
function useMemoryImports(showFiles: PanelFiles["replaceFiles"]) {
  const [status, setStatus] = useState<ImportStatus>(IDLE);
  const callbacks = { setStatus, showFiles };
  const addFiles = () =>
    void addChosenPaths(
      () => chooseFiles({ multiple: true, filters: [{ name: "Knowledge files & photos", extensions: KNOWLEDGE_EXTENSIONS }] }),
      "Could not open the file picker.",
      callbacks,
    );
  const addFolder = () => void addChosenPaths(() => chooseFiles({ directory: true }), "Could not open the folder picker.", callbacks);
  return { status, dismiss: () => setStatus(IDLE), addFiles, addFolder };
}

interface BodyProps {
  activeTab: RightTab;
  session: OrgSession | null;
  project: Project | null;
  cited: RagCitation | null;
  selection: FileSelection;
  imports: ReturnType<typeof useMemoryImports>;
  context: TabContext;
  knowledgeStatus: KnowledgeStatus;
  log: string[];
  views: PanelViews;
}

function MemoryBody({ session, cited, selection, imports, context }: BodyProps) {
  const activeProjectId = useProjectStore((s) => s.activeProjectId);
  const clearCited = useCitedSourceStore((s) => s.clear);
  if (cited) return <CitedSource citation={cited} projectId={activeProjectId} onBack={clearCited} />;
  if (selection.selected) {
    return <FileView file={selection.selected} content={selection.content} loading={selection.loading} onBack={selection.close} />;
  }
  return (
    <MemoryTab
      session={session}
      files={context.panelFiles.files}
      status={imports.status}
      onDismiss={imports.dismiss}
      onAddFiles={imports.addFiles}
      onAddFolder={imports.addFolder}
      onOpen={(f) => void selection.open(f)}
    />
  );
}

function PanelBody(props: BodyProps) {
  const { activeTab, session, project, context, views } = props;
  if (activeTab === "memory") return <MemoryBody {...props} />;
  if (activeTab === "company-kb") {
    const folder = project?.metadata?.kbFolderPath;
    return <CompanyRepoBrowser projectId={project?.id ?? null} folderPrefix={typeof folder === "string" ? folder : null} />;
  }
  if (activeTab === "journal" && !project) {
    return <p className="p-4 text-sm text-muted-foreground">Open a workspace to start your Personal Journal.</p>;
  }
  if (activeTab === "journal" && project) return views.journal?.(project.id) ?? null;
  if (activeTab === "details") {
    return <DetailsTab project={project} panelFiles={context.panelFiles} status={props.knowledgeStatus} admin={isWorkspaceAdmin(session)} member={isMemberView(session)} />;
  }
  if (activeTab === "analysis") return <AnalysisTab context={context} log={props.log} />;
  if (activeTab === "team") return views.team ?? null;
  if (activeTab === "contexts") return views.topics ?? null;
  return null;
}

export function KnowledgePanel({ views = {} }: { views?: PanelViews }) {
  const session = useOrgSessionStore((s) => s.session);
  const activeTab = useLayoutStore((s) => s.activeRightTab);
  const setRightTab = useLayoutStore((s) => s.setRightTab);
  const toggleRightPanel = useLayoutStore((s) => s.toggleRightPanel);
  const activeProjectId = useProjectStore((s) => s.activeProjectId);
  const project = useProjectStore((s) => s.projects.find((p) => p.id === s.activeProjectId) ?? null);
  const unread = useTeamUnreadStore((s) => s.total);

  const selection = useFileSelection();
  const citedRequest = useCitedSourceStore((s) => s.request);
  const cited = citedRequest && citedRequest.projectId === activeProjectId ? citedRequest.citation : null;
  const panelFiles = usePanelFiles(activeProjectId, selection.close);
  const imports = useMemoryImports(panelFiles.replaceFiles);

  useUnreadPolling(isTeamWorkspace(session));
  const log = useAnalysisLogLines(activeProjectId);
  const knowledgeStatus = useKnowledgeStatus(project, panelFiles.files.length);

  useEffect(() => {
    const next = fallbackTab(session, activeTab);
    if (next !== activeTab) setRightTab(next);
  }, [session, activeTab, setRightTab]);

  const context: TabContext = {
    project,
    panelFiles,
    openFile: (file) => {
      setRightTab("memory");
      void selection.open(file);
    },
    showMemory: () => setRightTab("memory"),
  };
  const body = { activeTab, session, project, cited, selection, imports, context, knowledgeStatus, log, views };

  return (
    <div className="flex h-full min-h-0 w-full flex-col" data-testid="knowledge-panel-content" data-tab={activeTab}>
      <PanelTabBar session={session} activeTab={activeTab} unread={unread} onSelect={setRightTab} onClose={toggleRightPanel} />
      <div className="min-h-0 flex-1 overflow-y-auto">
        <PanelBody {...body} />
      </div>
    </div>
  );
}
