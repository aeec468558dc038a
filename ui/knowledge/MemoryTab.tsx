// The memory tab's list: the add buttons, the import's status strip, and the
// project's files by category.
import type { ReactNode } from "react";
import { Check, FilePlus, FolderPlus, Loader2, X } from "lucide-react";
import type { OrgSession } from "../shared/orgSession";
import { isWorkspaceAdmin, resolveWorkspaceKind, workspaceWording } from "../shared/workspace";
import type { KnowledgeFile } from "./types";
import { categoryIcon, fileDisplayTitle, formatCount, KIND_LOOK, knowledgeFileKind } from "./display";
import type { ImportStatus } from "./importFlow";
import { RefusalList } from "./RefusalList";
import { countNoun } from "../util/text";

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

export interface MemoryTabProps {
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

export function MemoryTab({ session, files, status, onDismiss, onAddFiles, onAddFolder, onOpen }: MemoryTabProps) {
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
