// Making a project from a source: a remote Git repository, a local folder
// or a Confluence page; then analyse it or import its documents.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ArrowLeft, FolderOpen, GitBranch, Globe, HardDrive, Loader2, Sparkles } from "lucide-react";
import { useOrgSessionStore } from "../shared/orgSession";
import { isBusinessAudience } from "../shared/workspace";
import { isBrowserModeDialogs, openDialog } from "../api/shell";
import type { NewProject } from "./types";
import { useLayoutStore } from "../shared/layoutStore";
import { errorText } from "../util/text";
import { startAnalysis } from "./analysis";
import { knowledgeCommands } from "./commands";
import { announceFileList } from "./fileLists";
import { Modal, ModalHeader } from "../shared/Modal";
import { lastPathPiece } from "./projectNames";
import { useProjectStore } from "../shared/projectStore";
import { markProjectReady } from "./importFlow";

export type SourceType = "git_remote" | "git_local" | "confluence";
export type KnowledgeSetup = "analyze" | "import_docs";

const SOURCES: Array<{ type: SourceType; title: string; description: string; icon: typeof GitBranch; setup: KnowledgeSetup }> = [
  { type: "git_remote", title: "Git Remote", description: "Clone from GitHub, GitLab, Bitbucket", icon: GitBranch, setup: "analyze" },
  { type: "git_local", title: "Local Folder", description: "Analyze an existing local project", icon: HardDrive, setup: "import_docs" },
  { type: "confluence", title: "Confluence", description: "Connect to a Confluence space", icon: Globe, setup: "analyze" },
];

export interface ProjectFields {
  name: string;
  type: SourceType;
  url: string;
  localPath: string;
  memoryPath: string;
  orgId?: string | null;
}

// The request: the trimmed name, the other texts as typed, empty ones left out.
export function newProjectRequest(f: ProjectFields): NewProject {
  const request: NewProject = { name: f.name.trim(), type: f.type };
  if (f.url) request.url = f.url;
  if (f.localPath) request.localPath = f.localPath;
  if (f.memoryPath) request.memoryPath = f.memoryPath;
  if (f.orgId) request.orgId = f.orgId;
  return request;
}

async function chooseFolder(title: string): Promise<string | null> {
  const result = await openDialog({ directory: true, title });
  return typeof result === "string" && result ? result : null;
}

export function AddProjectDialog() {
  const business = useOrgSessionStore((s) => isBusinessAudience(s.session));
  const close = useLayoutStore((s) => s.closeAddProjectModal);
  const [step, setStep] = useState<"type" | "config">("type");
  const [type, setType] = useState<SourceType | null>(null);
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [localPath, setLocalPath] = useState("");
  const [memoryPath, setMemoryPath] = useState("");
  const [setup, setSetup] = useState<KnowledgeSetup>("analyze");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const nameRef = useRef<HTMLInputElement>(null);
  const localPathRef = useRef<HTMLInputElement>(null);
  const memoryPathRef = useRef<HTMLInputElement>(null);
  // In a plain browser no dialog can give a folder's path: the field whose
  // Browse was pressed takes the typed path instead, checked on adding.
  const [typedPath, setTypedPath] = useState<"local" | "memory" | null>(null);

  useEffect(() => {
    if (!business) return;
    const layout = useLayoutStore.getState();
    layout.closeAddProjectModal();
    layout.openBusinessUploadModal();
  }, [business]);

  useEffect(() => {
    if (step === "config") nameRef.current?.focus();
  }, [step]);

  if (business) return null;

  const browse = async (title: string, apply: (path: string) => void, which: "local" | "memory") => {
    try {
      const path = await chooseFolder(title);
      if (path) apply(path);
    } catch (err) {
      if (isBrowserModeDialogs(err)) {
        setTypedPath(which);
        (which === "local" ? localPathRef : memoryPathRef).current?.focus();
        return;
      }
      console.error("Folder browse failed:", err);
      setError(errorText(err));
    }
  };

  const submit = async () => {
    if (!type || !name.trim() || busy) return;
    setBusy(true);
    setError("");
    try {
      const orgId = useOrgSessionStore.getState().session?.orgId;
      const project = await knowledgeCommands.addProject(newProjectRequest({ name, type, url, localPath, memoryPath, orgId }));
      const store = useProjectStore.getState();
      store.addProject(project);
      store.setActiveProject(project.id);
      close();
      if (setup === "analyze") {
        void startAnalysis(project, { openPanel: true });
      } else {
        void markProjectReady(project.id);
        const layout = useLayoutStore.getState();
        layout.setRightTab("memory");
        if (!layout.rightPanelOpen) layout.setRightPanelOpen(true);
        const folder = localPath.trim();
        if (folder) {
          // The panel's own load of the new project can run while this
          // import is still writing, so it is shown the import's result.
          knowledgeCommands
            .importKnowledgeFiles(project.id, [folder])
            .then((files) => announceFileList(project.id, files))
            .catch((err) => console.warn("Auto-ingest from local path failed:", err));
        }
      }
    } catch (err) {
      setError(errorText(err) || "Failed to add project");
    } finally {
      setBusy(false);
    }
  };

  const field = "w-full rounded-md border border-input bg-background px-2 py-1.5 text-sm";
  const label = (text: string, control: ReactNode) => (
    <label className="block text-sm">
      <span className="mb-1 block font-medium">{text}</span>
      {control}
    </label>
  );
  const browseButton = (title: string, apply: (p: string) => void, which: "local" | "memory") => (
    <button type="button" title="Browse for folder" className="inline-flex items-center gap-1 rounded-md border border-border px-2 text-sm hover:bg-secondary" onClick={() => void browse(title, apply, which)}>
      <FolderOpen size={14} /> Browse
    </button>
  );
  const typedPathHint = (which: "local" | "memory") =>
    typedPath === which && (
      <p className="mt-1 text-xs text-muted-foreground" data-testid="typed-path-hint">
        A browser cannot pick a folder by its path: type the folder&apos;s full path on this computer. It is checked when the project is added.
      </p>
    );

  return (
    <Modal testId="add-project-dialog" label="Add Project" onClose={close}>
      <ModalHeader title="Add Project" subtitle={step === "type" ? "Choose a source type" : "Configure your project"} onClose={close} />
      <div className="mt-3 flex gap-1" aria-hidden data-testid="step-indicator">
        <span className={`h-1 flex-1 rounded ${step === "type" ? "bg-primary" : "bg-primary/40"}`} />
        <span className={`h-1 flex-1 rounded ${step === "config" ? "bg-primary" : "bg-border"}`} />
      </div>
      {step === "type" ? (
        <div className="mt-4 space-y-2">
          {SOURCES.map((s) => (
            <button
              key={s.type}
              type="button"
              data-source={s.type}
              className="flex w-full items-center gap-3 rounded-lg border border-border p-3 text-left hover:border-primary/50 hover:bg-primary/5"
              onClick={() => {
                setType(s.type);
                setSetup(s.setup);
                setStep("config");
              }}
            >
              <s.icon size={20} className="shrink-0 text-primary" />
              <span>
                <span className="block text-sm font-semibold">{s.title}</span>
                <span className="block text-xs text-muted-foreground">{s.description}</span>
              </span>
            </button>
          ))}
        </div>
      ) : (
        <div className="mt-4 min-h-0 flex-1 space-y-3 overflow-y-auto">
          {label("Project Name", <input ref={nameRef} className={field} placeholder="My Project" value={name} onChange={(e) => setName(e.target.value)} />)}
          {type === "git_remote" &&
            label("Repository URL", <input className={field} placeholder="https://github.com/acme/handbook.git" value={url} onChange={(e) => setUrl(e.target.value)} />)}
          {type === "confluence" &&
            label("Confluence Base URL", <input className={field} placeholder="https://acme.atlassian.net/wiki" value={url} onChange={(e) => setUrl(e.target.value)} />)}
          {type === "git_local" &&
            label(
              "Local Path",
              <div className="flex gap-2">
                <input ref={localPathRef} className={field} placeholder="/path/to/project" value={localPath} onChange={(e) => setLocalPath(e.target.value)} />
                {browseButton(
                  "Select project folder",
                  (path) => {
                    setLocalPath(path);
                    setName((current) => (current.trim() ? current : lastPathPiece(path)));
                  },
                  "local",
                )}
              </div>,
            )}
          {type === "git_local" && typedPathHint("local")}
          <div className="text-sm">
            <span className="mb-1 block font-medium">Knowledge setup</span>
            <div className="space-y-2" role="radiogroup">
              {(
                [
                  ["import_docs", "I already have docs \u2014 skip Analyze", "Feed or import MD files next. Questions will use the knowledge base \u2014 no \u201cGenerating 7 docs\u201d run."],
                  ["analyze", "Analyze from code", "Generate the knowledge pack from the codebase now (uses model tokens)."],
                ] as const
              ).map(([id, title, text]) => (
                <button
                  key={id}
                  type="button"
                  role="radio"
                  aria-checked={setup === id}
                  data-setup={id}
                  className={`block w-full rounded-md border p-2 text-left ${setup === id ? "border-primary bg-primary/10" : "border-border hover:border-primary/40"}`}
                  onClick={() => setSetup(id)}
                >
                  <span className="block text-sm font-medium">{title}</span>
                  <span className="block text-xs text-muted-foreground">{text}</span>
                </button>
              ))}
            </div>
          </div>
          {label(
            "Custom Knowledge (.memory) Save Directory (Optional)",
            <div className="flex gap-2">
              <input ref={memoryPathRef} className={field} placeholder="Leave blank to use default settings path" value={memoryPath} onChange={(e) => setMemoryPath(e.target.value)} />
              {browseButton("Select knowledge (.memory) save folder", setMemoryPath, "memory")}
            </div>,
          )}
          {typedPathHint("memory")}
          <p className="text-xs text-muted-foreground">Where generated and imported .md files for this specific workspace are saved.</p>
          {error && (
            <div className="rounded-md border border-red-500/40 bg-red-500/10 px-2 py-1.5 text-sm text-red-600 dark:text-red-300" data-testid="add-project-error">
              {error}
            </div>
          )}
          <div className="flex items-center justify-between gap-2 pt-1">
            <button type="button" className="inline-flex items-center gap-1 rounded-md px-3 py-1.5 text-sm hover:bg-secondary" onClick={() => setStep("type")}>
              <ArrowLeft size={14} /> Back
            </button>
            <button
              type="button"
              data-testid="add-project-submit"
              disabled={!name.trim() || busy}
              className="inline-flex items-center gap-1.5 rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground disabled:opacity-50"
              onClick={() => void submit()}
            >
              {busy ? <Loader2 size={14} className="animate-spin" /> : <Sparkles size={14} />}
              {busy ? " Adding..." : setup === "analyze" ? " Add & Analyze" : " Add \u2014 skip Analyze"}
            </button>
          </div>
        </div>
      )}
    </Modal>
  );
}
