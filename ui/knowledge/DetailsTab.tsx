// The project's facts and knowledge status: analysis start and stop,
// company folder and publishing, index rebuild and cache clearing.
import { useEffect, useState, type ReactNode } from "react";
import { Database, Eraser, Loader2, Play, Square, Upload } from "lucide-react";
import type { KnowledgeFile } from "./types";
import type { Project } from "../shared/types";
import { ModelModePicker } from "../settings";
import { cancelAnalysis, startAnalysis } from "./analysis";
import { knowledgeCommands } from "./commands";
import { localDate } from "./display";
import type { KnowledgeStatus } from "./knowledgeStatus";
import type { PanelFiles } from "./panelFiles";
import { useProjectStore } from "../shared/projectStore";
import { markProjectReady } from "./importFlow";
import { runWithStatus } from "./statusRun";

interface Props {
  project: Project | null;
  panelFiles: PanelFiles;
  status: KnowledgeStatus;
  admin: boolean;
  member: boolean;
}

const kbFolderOf = (project: Project | null) => {
  const folder = project?.metadata?.kbFolderPath;
  return typeof folder === "string" ? folder : "";
};

// Saves the company folder (blank as null) and mirrors it in the store;
// failures are only logged.
export async function saveKbFolder(projectId: string, text: string): Promise<void> {
  const folder = text.trim();
  try {
    await knowledgeCommands.updateProjectKbFolder(projectId, folder || null);
    const project = useProjectStore.getState().projects.find((p) => p.id === projectId);
    const metadata = { ...(project?.metadata ?? {}) };
    if (folder) metadata.kbFolderPath = folder;
    else delete metadata.kbFolderPath;
    useProjectStore.getState().updateProject(projectId, { metadata });
  } catch (err) {
    console.warn("Failed to save KB folder path:", err);
  }
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex gap-2 py-0.5 text-xs">
      <span className="w-24 shrink-0 text-muted-foreground">{label}</span>
      <span className="min-w-0 flex-1 break-words">{children}</span>
    </div>
  );
}

const button =
  "inline-flex w-full items-center justify-center gap-1.5 rounded-md border border-border px-2 py-1.5 text-xs hover:bg-secondary disabled:cursor-not-allowed disabled:opacity-50";

function MemberCard({ project, count: n }: { project: Project; count: number }) {
  return (
    <div className="m-3 rounded-lg border border-border p-4" data-testid="member-card">
      <h3 className="font-display text-base font-semibold">Your workspace</h3>
      <p className="text-xs text-muted-foreground">Share files in chat, then ask about them anytime.</p>
      <Row label="Workspace">{project.name}</Row>
      <Row label="Status">{n > 0 ? "Ready to ask" : "Waiting for files"}</Row>
      <div className="mt-3 text-3xl font-bold">{n}</div>
      <div className="text-xs text-muted-foreground">{n === 1 ? "file you\u2019ve shared" : "files you\u2019ve shared"}</div>
      <p className="mt-3 text-xs text-muted-foreground">Drop a PDF, Word doc, or note in chat — it’ll show up under Your files and Topics.</p>
    </div>
  );
}

function ProjectFacts({ project }: { project: Project }) {
  return (
    <section>
      <h3 className="mb-1 text-[11px] font-semibold uppercase tracking-wide text-muted-foreground">Project</h3>
      <Row label="Name">{project.name}</Row>
      <Row label="Type">{project.type}</Row>
      <Row label="Status">
        <span className={`status-${project.status} rounded-full px-2 py-0.5`} data-testid="project-status">{project.status}</span>
      </Row>
      {project.url && <Row label="URL">{project.url}</Row>}
      {project.localPath && <Row label="Path">{project.localPath}</Row>}
      {project.lastAnalyzedAt && <Row label="Last analyzed">{localDate(project.lastAnalyzedAt)}</Row>}
    </section>
  );
}

// Publishing the project's memory to the company repository and importing
// what teammates shared there, with the company folder it goes to.
function useCompanyRepo(project: Project | null, panelFiles: PanelFiles, status: KnowledgeStatus) {
  const [folder, setFolder] = useState(kbFolderOf(project));
  const [repoBusy, setRepoBusy] = useState(false);
  const [repoText, setRepoText] = useState("");
  const metadataFolder = kbFolderOf(project);

  useEffect(() => setFolder(metadataFolder), [project?.id, metadataFolder]);

  const progress = (p: { message?: string } | null) => {
    if (p?.message) setRepoText(p.message);
  };
  const run = (startText: string, step: () => Promise<void>) => runWithStatus({ setBusy: setRepoBusy, setText: setRepoText }, startText, step);
  const publish = (id: string) =>
    run("Publishing to company KB...", async () => {
      if (folder.trim()) await saveKbFolder(id, folder);
      const result = await knowledgeCommands.publishMemoryToKb(id, progress);
      setRepoText(result.message);
      if (result.folder && result.folder !== folder) setFolder(result.folder);
      await status.refreshReuse(id);
    });
  const importShared = (id: string) =>
    run("Importing from company KB...", async () => {
      const result = await knowledgeCommands.importKbToMemory(id, progress);
      setRepoText(result.message);
      useProjectStore.getState().setProjects(await knowledgeCommands.listProjects());
      await panelFiles.reload(id);
      await status.refreshReuse(id);
      void markProjectReady(id);
    });
  return { folder, setFolder, repoBusy, repoText, publish, importShared };
}

type CompanyRepo = ReturnType<typeof useCompanyRepo>;

// The RAG index rebuild and the Q&A cache clearing, each with its own busy
// flag; their texts live in the knowledge status.
function useIndexUpkeep(status: KnowledgeStatus) {
  const [indexBusy, setIndexBusy] = useState(false);
  const [cacheBusy, setCacheBusy] = useState(false);
  const rebuild = (id: string) =>
    runWithStatus({ setBusy: setIndexBusy, setText: status.setIndexText }, "Rebuilding RAG index...", async () => {
      status.setIndexText((await knowledgeCommands.reindexRag(id)).message);
    });
  const clear = (id: string) =>
    runWithStatus({ setBusy: setCacheBusy, setText: status.setCacheText }, null, async () => {
      status.setCacheText((await knowledgeCommands.clearQaCache(id)).message);
    });
  return { indexBusy, cacheBusy, rebuild, clear };
}

function AnalysisControls({ project, repo, panelFiles, status }: { project: Project; repo: CompanyRepo; panelFiles: PanelFiles; status: KnowledgeStatus }) {
  const analyzing = project.status === "analyzing";
  const start = () => void startAnalysis(project, { reloadFiles: panelFiles.reload });
  return (
    <div className="space-y-2">
      <button type="button" className={button} disabled={analyzing || repo.repoBusy} onClick={start}>
        {analyzing ? <Loader2 size={12} className="animate-spin" /> : <Play size={12} />}
        {analyzing ? "Analyzing Project..." : "Start / Re-run Analysis"}
      </button>
      {status.reuse?.hasDocs && !analyzing && (
        <button type="button" className={button} disabled={repo.repoBusy} onClick={() => void repo.importShared(project.id)}>
          Import from Company KB (skip analyze)
        </button>
      )}
      {analyzing && (
        <button type="button" className={button} onClick={() => void cancelAnalysis(project.id)}>
          <Square size={12} /> Stop / Cancel Analysis
        </button>
      )}
      {status.reuse && <p className="text-xs text-muted-foreground" data-testid="reuse-message">{status.reuse.message}</p>}
    </div>
  );
}

function CompanyFolder({ id, repo, fileCount }: { id: string; repo: CompanyRepo; fileCount: number }) {
  const { folder, setFolder, repoBusy, repoText } = repo;
  return (
    <div className="space-y-1.5">
      <label className="block text-xs">
        <span className="mb-1 block font-medium">Company KB folder (in Git repo)</span>
        <input
          value={folder}
          placeholder="projects/my-service"
          onChange={(e) => setFolder(e.target.value)}
          onBlur={() => void saveKbFolder(id, folder)}
          className="w-full rounded-md border border-input bg-background px-2 py-1 text-xs"
          data-testid="kb-folder"
        />
      </label>
      <p className="text-[11px] text-muted-foreground">Auto-set on publish if empty. Shared docs land here so teammates can import instead of re-analyzing.</p>
      <button type="button" className={button} disabled={repoBusy || fileCount === 0} onClick={() => void repo.publish(id)}>
        <Upload size={12} /> {repoBusy ? "Working..." : "Publish local memory to Company KB"}
      </button>
      {repoText && <p className="text-xs" data-testid="repo-status">{repoText}</p>}
    </div>
  );
}

interface KnowledgeProps {
  id: string;
  admin: boolean;
  repo: CompanyRepo;
  upkeep: ReturnType<typeof useIndexUpkeep>;
  status: KnowledgeStatus;
  fileCount: number;
}

function KnowledgeSection({ id, admin, repo, upkeep, status, fileCount }: KnowledgeProps) {
  const { indexBusy, cacheBusy } = upkeep;
  return (
    <section className="space-y-2">
      <h3 className="text-[11px] font-semibold uppercase tracking-wide text-muted-foreground">Knowledge</h3>
      {admin && <CompanyFolder id={id} repo={repo} fileCount={fileCount} />}
      <button type="button" className={button} disabled={indexBusy} onClick={() => void upkeep.rebuild(id)}>
        <Database size={12} /> {indexBusy ? "Rebuilding RAG index..." : "Rebuild RAG index"}
      </button>
      {status.indexText && <p className="text-xs text-muted-foreground" data-testid="index-status">{status.indexText}</p>}
      <button type="button" className={button} disabled={cacheBusy} onClick={() => void upkeep.clear(id)}>
        <Eraser size={12} /> {cacheBusy ? "Clearing Q&A cache..." : "Clear Q&A cache"}
      </button>
      {status.cacheText && <p className="text-xs text-muted-foreground" data-testid="cache-status">{status.cacheText}</p>}
      <div className="pt-1">
        <div className="text-3xl font-bold">{fileCount}</div>
        <div className="text-xs text-muted-foreground">local memory files</div>
      </div>
    </section>
  );
}

export function DetailsTab({ project, panelFiles, status, admin, member }: Props) {
  const repo = useCompanyRepo(project, panelFiles, status);
  const upkeep = useIndexUpkeep(status);
  const files: KnowledgeFile[] = panelFiles.files;

  if (!project) return <p className="p-4 text-sm text-muted-foreground">No project selected</p>;
  if (member) return <MemberCard project={project} count={files.length} />;
  return (
    <div className="space-y-4 p-3" data-testid="details-tab">
      <ProjectFacts project={project} />
      <div className="flex items-center gap-2 text-xs">
        <span>Analysis Agent Mode:</span>
        <ModelModePicker compact direction="down" />
      </div>
      <AnalysisControls project={project} repo={repo} panelFiles={panelFiles} status={status} />
      <KnowledgeSection id={project.id} admin={admin} repo={repo} upkeep={upkeep} status={status} fileCount={files.length} />
    </div>
  );
}
