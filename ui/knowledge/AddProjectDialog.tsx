// Making a project from a source: a remote Git repository, a local folder
// or a Confluence page; then analyse it or import its documents.
import { useEffect } from "react";
import { GitBranch, Globe, HardDrive } from "lucide-react";
import { useOrgSessionStore } from "../shared/orgSession";
import { isBusinessAudience } from "../shared/workspace";
import type { NewProject } from "./types";
import type { Project } from "../shared/types";
import { useLayoutStore } from "../shared/layoutStore";
import { errorText } from "../util/text";
import { startAnalysis } from "./analysis";
import { knowledgeCommands } from "./commands";
import { announceFileList } from "./fileLists";
import { Modal, ModalHeader } from "../shared/Modal";
import { useProjectStore } from "../shared/projectStore";
import { markProjectReady } from "./importFlow";
import { ProjectConfigStep } from "./ProjectConfigStep";
import { useProjectForm, type ProjectForm } from "./projectForm";

import type { KnowledgeSetup, SourceType } from "./projectForm";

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

// After the project is made: analyse it, or mark it ready, open the memory
// tab and import the local folder's documents.
function setUpKnowledge(project: Project, form: ProjectForm) {
  if (form.setup === "analyze") {
    void startAnalysis(project, { openPanel: true });
    return;
  }
  void markProjectReady(project.id);
  const layout = useLayoutStore.getState();
  layout.setRightTab("memory");
  if (!layout.rightPanelOpen) layout.setRightPanelOpen(true);
  const folder = form.localPath.trim();
  if (folder) {
    // The panel's own load of the new project can run while this
    // import is still writing, so it is shown the import's result.
    knowledgeCommands
      .importKnowledgeFiles(project.id, [folder])
      .then((files) => announceFileList(project.id, files))
      .catch((err) => console.warn("Auto-ingest from local path failed:", err));
  }
}

async function submitProject(form: ProjectForm, close: () => void) {
  const { type, name, url, localPath, memoryPath, busy, setBusy, setError } = form;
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
    setUpKnowledge(project, form);
  } catch (err) {
    setError(errorText(err) || "Failed to add project");
  } finally {
    setBusy(false);
  }
}

function SourceStep({ form }: { form: ProjectForm }) {
  return (
    <div className="mt-4 space-y-2">
      {SOURCES.map((s) => (
        <button
          key={s.type}
          type="button"
          data-source={s.type}
          className="flex w-full items-center gap-3 rounded-lg border border-border p-3 text-left hover:border-primary/50 hover:bg-primary/5"
          onClick={() => {
            form.setType(s.type);
            form.setSetup(s.setup);
            form.setStep("config");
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
  );
}

export function AddProjectDialog() {
  const business = useOrgSessionStore((s) => isBusinessAudience(s.session));
  const close = useLayoutStore((s) => s.closeAddProjectModal);
  const form = useProjectForm();
  const { step, nameRef } = form;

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

  return (
    <Modal testId="add-project-dialog" label="Add Project" onClose={close}>
      <ModalHeader title="Add Project" subtitle={step === "type" ? "Choose a source type" : "Configure your project"} onClose={close} />
      <div className="mt-3 flex gap-1" aria-hidden data-testid="step-indicator">
        <span className={`h-1 flex-1 rounded ${step === "type" ? "bg-primary" : "bg-primary/40"}`} />
        <span className={`h-1 flex-1 rounded ${step === "config" ? "bg-primary" : "bg-border"}`} />
      </div>
      {step === "type" ? <SourceStep form={form} /> : <ProjectConfigStep form={form} onSubmit={() => void submitProject(form, close)} />}
    </Modal>
  );
}
