// The add-project dialog's second step: the source's fields, the knowledge
// setup and the custom save folder.
import type { ReactNode } from "react";
import { ArrowLeft, FolderOpen, Loader2, Sparkles } from "lucide-react";
import { isBrowserModeDialogs } from "../api/shell";
import { errorText } from "../util/text";
import { lastPathPiece } from "./projectNames";
import { chooseFolder, type ProjectForm } from "./projectForm";

type PathField = "local" | "memory";

const field = "w-full rounded-md border border-input bg-background px-2 py-1.5 text-sm";

function Labelled({ text, children }: { text: string; children: ReactNode }) {
  return (
    <label className="block text-sm">
      <span className="mb-1 block font-medium">{text}</span>
      {children}
    </label>
  );
}

interface BrowseProps {
  form: ProjectForm;
  title: string;
  apply: (path: string) => void;
  which: PathField;
}

function BrowseButton({ form, title, apply, which }: BrowseProps) {
  const browse = async () => {
    try {
      const path = await chooseFolder(title);
      if (path) apply(path);
    } catch (err) {
      if (isBrowserModeDialogs(err)) {
        form.setTypedPath(which);
        (which === "local" ? form.localPathRef : form.memoryPathRef).current?.focus();
        return;
      }
      console.error("Folder browse failed:", err);
      form.setError(errorText(err));
    }
  };
  return (
    <button type="button" title="Browse for folder" className="inline-flex items-center gap-1 rounded-md border border-border px-2 text-sm hover:bg-secondary" onClick={() => void browse()}>
      <FolderOpen size={14} /> Browse
    </button>
  );
}

function TypedPathHint({ form, which }: { form: ProjectForm; which: PathField }) {
  if (form.typedPath !== which) return null;
  return (
    <p className="mt-1 text-xs text-muted-foreground" data-testid="typed-path-hint">
      A browser cannot pick a folder by its path: type the folder&apos;s full path on this computer. It is checked when the project is added.
    </p>
  );
}

function SourceFields({ form }: { form: ProjectForm }) {
  const { type, url, setUrl } = form;
  const pickLocal = (path: string) => {
    form.setLocalPath(path);
    form.setName((current) => (current.trim() ? current : lastPathPiece(path)));
  };
  return (
    <>
      <Labelled text="Project Name">
        <input ref={form.nameRef} className={field} placeholder="My Project" value={form.name} onChange={(e) => form.setName(e.target.value)} />
      </Labelled>
      {type === "git_remote" && (
        <Labelled text="Repository URL">
          <input className={field} placeholder="https://github.com/acme/handbook.git" value={url} onChange={(e) => setUrl(e.target.value)} />
        </Labelled>
      )}
      {type === "confluence" && (
        <Labelled text="Confluence Base URL">
          <input className={field} placeholder="https://acme.atlassian.net/wiki" value={url} onChange={(e) => setUrl(e.target.value)} />
        </Labelled>
      )}
      {type === "git_local" && (
        <Labelled text="Local Path">
          <div className="flex gap-2">
            <input ref={form.localPathRef} className={field} placeholder="/path/to/project" value={form.localPath} onChange={(e) => form.setLocalPath(e.target.value)} />
            <BrowseButton form={form} title="Select project folder" apply={pickLocal} which="local" />
          </div>
        </Labelled>
      )}
      {type === "git_local" && <TypedPathHint form={form} which="local" />}
    </>
  );
}

const SETUPS = [
  ["import_docs", "I already have docs \u2014 skip Analyze", "Feed or import MD files next. Questions will use the knowledge base \u2014 no \u201cGenerating 7 docs\u201d run."],
  ["analyze", "Analyze from code", "Generate the knowledge pack from the codebase now (uses model tokens)."],
] as const;

function SetupChoice({ form }: { form: ProjectForm }) {
  return (
    <div className="text-sm">
      <span className="mb-1 block font-medium">Knowledge setup</span>
      <div className="space-y-2" role="radiogroup">
        {SETUPS.map(([id, title, text]) => (
          <button
            key={id}
            type="button"
            role="radio"
            aria-checked={form.setup === id}
            data-setup={id}
            className={`block w-full rounded-md border p-2 text-left ${form.setup === id ? "border-primary bg-primary/10" : "border-border hover:border-primary/40"}`}
            onClick={() => form.setSetup(id)}
          >
            <span className="block text-sm font-medium">{title}</span>
            <span className="block text-xs text-muted-foreground">{text}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

function ConfigFooter({ form, onSubmit }: { form: ProjectForm; onSubmit: () => void }) {
  const { busy, setup } = form;
  return (
    <div className="flex items-center justify-between gap-2 pt-1">
      <button type="button" className="inline-flex items-center gap-1 rounded-md px-3 py-1.5 text-sm hover:bg-secondary" onClick={() => form.setStep("type")}>
        <ArrowLeft size={14} /> Back
      </button>
      <button
        type="button"
        data-testid="add-project-submit"
        disabled={!form.name.trim() || busy}
        className="inline-flex items-center gap-1.5 rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground disabled:opacity-50"
        onClick={onSubmit}
      >
        {busy ? <Loader2 size={14} className="animate-spin" /> : <Sparkles size={14} />}
        {busy ? " Adding..." : setup === "analyze" ? " Add & Analyze" : " Add \u2014 skip Analyze"}
      </button>
    </div>
  );
}

export function ProjectConfigStep({ form, onSubmit }: { form: ProjectForm; onSubmit: () => void }) {
  return (
    <div className="mt-4 min-h-0 flex-1 space-y-3 overflow-y-auto">
      <SourceFields form={form} />
      <SetupChoice form={form} />
      <Labelled text="Custom Knowledge (.memory) Save Directory (Optional)">
        <div className="flex gap-2">
          <input ref={form.memoryPathRef} className={field} placeholder="Leave blank to use default settings path" value={form.memoryPath} onChange={(e) => form.setMemoryPath(e.target.value)} />
          <BrowseButton form={form} title="Select knowledge (.memory) save folder" apply={form.setMemoryPath} which="memory" />
        </div>
      </Labelled>
      <TypedPathHint form={form} which="memory" />
      <p className="text-xs text-muted-foreground">Where generated and imported .md files for this specific workspace are saved.</p>
      {form.error && (
        <div className="rounded-md border border-red-500/40 bg-red-500/10 px-2 py-1.5 text-sm text-red-600 dark:text-red-300" data-testid="add-project-error">
          {form.error}
        </div>
      )}
      <ConfigFooter form={form} onSubmit={onSubmit} />
    </div>
  );
}
