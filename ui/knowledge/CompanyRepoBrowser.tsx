// The organisation's company knowledge repository: list, read, sync,
// publish to and delete from it. Admin actions are only hidden here; the
// back end refuses them itself for other roles.
import { useCallback, useEffect, useRef, useState } from "react";
import { CheckSquare, FilePlus, Loader2, RefreshCw, Square, Trash2, Upload } from "lucide-react";
import { useOrgSessionStore } from "../shared/orgSession";
import { isTeamWorkspace, isWorkspaceAdmin, workspaceWording } from "../shared/workspace";
import type { KbFile } from "./types";
import { settingsCommands, type KbSyncStatus } from "../settings";
import { errorText } from "../util/text";
import { knowledgeCommands } from "./commands";
import { localDateTime, plural } from "./display";
import { FileView, kbFileRecord } from "./FileView";
import { TeamNoteDialog } from "./TeamNoteDialog";

export const NOTE_TEMPLATE = "## Summary\n\n\n## Details\n\n";

export function effectivePrefix(prefix: string | null | undefined): string | null {
  const trimmed = (prefix ?? "").trim();
  return trimmed && trimmed !== "." ? trimmed : null;
}

export function deleteQuestion(paths: string[]): string {
  return paths.length === 1
    ? `Delete "${paths[0]}" from the company knowledge repo? This commits and pushes to Git.`
    : `Delete ${paths.length} files from the company knowledge repo? This commits and pushes to Git.`;
}

interface Props {
  folderPrefix?: string | null;
  projectId?: string | null;
}

const progressTo = (set: (text: string) => void) => (p: { message?: string } | null) => {
  if (p?.message) set(p.message);
};

export function CompanyRepoBrowser({ folderPrefix, projectId }: Props) {
  const session = useOrgSessionStore((s) => s.session);
  const admin = isWorkspaceAdmin(session);
  const team = isTeamWorkspace(session);
  const wording = workspaceWording(session);
  const prefix = effectivePrefix(folderPrefix);

  const [sync, setSync] = useState<KbSyncStatus | null>(null);
  const [files, setFiles] = useState<KbFile[]>([]);
  const [openFile, setOpenFile] = useState<KbFile | null>(null);
  const [content, setContent] = useState("");
  const [loadingFile, setLoadingFile] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const [publishing, setPublishing] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [status, setStatus] = useState("");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [noteOpen, setNoteOpen] = useState(false);
  const [showAll, setShowAll] = useState(false);
  const openRef = useRef<KbFile | null>(null);
  openRef.current = openFile;

  const listPrefix = showAll ? null : prefix;
  const busy = syncing || publishing || deleting;
  const noRepo = !sync?.repoUrl;
  const actionDisabled = busy || noRepo;

  const load = useCallback(async () => {
    try {
      const [nextSync, nextFiles] = await Promise.all([
        settingsCommands.getKbSyncStatus(),
        knowledgeCommands.listKbFiles(listPrefix),
      ]);
      setSync(nextSync);
      setFiles(nextFiles);
      const listed = new Set(nextFiles.map((f) => f.relativePath));
      setSelected((s) => new Set([...s].filter((p) => listed.has(p))));
    } catch (err) {
      console.warn("Failed to load company knowledge:", err);
    }
  }, [listPrefix]);

  useEffect(() => {
    void load();
  }, [load]);

  const runSync = async () => {
    setSyncing(true);
    setStatus("Starting sync...");
    try {
      const next = await settingsCommands.syncKnowledgeRepo(progressTo(setStatus));
      setSync(next);
      setFiles(await knowledgeCommands.listKbFiles(listPrefix));
    } catch (err) {
      setStatus(errorText(err));
    } finally {
      setSyncing(false);
    }
  };

  const publish = async () => {
    if (!projectId) return;
    setPublishing(true);
    setStatus("Publishing local memory to company KB...");
    try {
      const result = await knowledgeCommands.publishMemoryToKb(projectId, progressTo(setStatus));
      setStatus(result.message);
      await load();
    } catch (err) {
      setStatus(errorText(err));
    } finally {
      setPublishing(false);
    }
  };

  const remove = async (paths: string[]) => {
    if (paths.length === 0) return;
    if (!window.confirm(deleteQuestion(paths))) return;
    setDeleting(true);
    setStatus(`Deleting ${paths.length} file(s)...`);
    try {
      const result = await knowledgeCommands.deleteKbFiles(paths, progressTo(setStatus));
      setStatus(result.message);
      setSelected(new Set());
      const current = openRef.current;
      if (current && paths.includes(current.relativePath)) {
        setOpenFile(null);
        setContent("");
      }
      await load();
    } catch (err) {
      setStatus(errorText(err));
    } finally {
      setDeleting(false);
    }
  };

  const open = async (file: KbFile) => {
    setOpenFile(file);
    setContent("");
    setLoadingFile(true);
    try {
      const text = await knowledgeCommands.readKbFile(file.relativePath);
      if (openRef.current === file) setContent(text);
    } catch {
      if (openRef.current === file) setContent("Failed to load file.");
    } finally {
      if (openRef.current === file) setLoadingFile(false);
    }
  };

  const toggle = (path: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });

  if (openFile) {
    return (
      <div className="h-full" data-testid="company-kb">
        <FileView
          file={kbFileRecord(openFile)}
          content={content}
          loading={loadingFile}
          onBack={() => {
            setOpenFile(null);
            setContent("");
          }}
          onDelete={admin && !noRepo ? () => void remove([openFile.relativePath]) : undefined}
          deleting={deleting}
        />
      </div>
    );
  }

  const description = !team
    ? "Your private knowledge space. Upload files to ask and Talk \u2014 nothing is shared with a team."
    : admin
      ? "Synced from your Git knowledge repository. Analyze once, publish here, and teammates can import instead of re-analyzing."
      : "Shared company knowledge \u2014 browse and ask. Only company admins can sync, publish, or remove files.";
  const statusLine = status || sync?.lastMessage || (admin ? "Not synced" : "Read-only for your role");
  const allSelected = files.length > 0 && files.every((f) => selected.has(f.relativePath));
  const wrongFolder = !!sync && sync.fileCount > 0 && !!prefix && !showAll;

  let counts = "";
  if (sync) {
    counts = plural(sync.fileCount, "indexed file");
    if (sync.lastSyncedAt) counts += ` \u00b7 Last sync ${localDateTime(sync.lastSyncedAt)}`;
    if (prefix && !showAll) counts += ` \u00b7 Showing \`${prefix}\``;
  }

  const emptyHint = !team
    ? "Upload a note, PDF, or markdown to get started. Answers come from what you add."
    : admin
      ? "Add a repo URL in Settings and click Sync Now, or publish a team note."
      : "Ask your company admin if knowledge looks empty or out of date.";

  const actionClass =
    "inline-flex items-center gap-1 rounded-md border border-border px-2 py-1 text-xs hover:bg-secondary disabled:cursor-not-allowed disabled:opacity-50";

  return (
    <div className="flex h-full min-h-0 flex-col gap-2 p-3" data-testid="company-kb">
      <div>
        <h3 className="font-display text-base font-semibold">{wording.workspace}</h3>
        <p className="text-xs text-muted-foreground">{description}</p>
      </div>
      {admin && (
        <div className="flex flex-wrap gap-1.5">
          <button type="button" className={actionClass} disabled={actionDisabled} onClick={() => void runSync()}>
            <RefreshCw size={12} className={syncing ? "animate-spin" : ""} />
            {syncing ? "Syncing..." : "Sync Now"}
          </button>
          {projectId && (
            <button type="button" className={actionClass} disabled={actionDisabled} onClick={() => void publish()}>
              <Upload size={12} />
              {publishing ? "Publishing..." : "Publish local memory"}
            </button>
          )}
          {projectId && (
            <button type="button" className={actionClass} disabled={actionDisabled} onClick={() => setNoteOpen(true)}>
              <FilePlus size={12} />
              New team note
            </button>
          )}
          {selected.size > 0 && (
            <button type="button" className={`${actionClass} text-destructive`} disabled={actionDisabled} onClick={() => void remove([...selected])}>
              <Trash2 size={12} />
              {deleting ? "Deleting..." : `Delete (${selected.size})`}
            </button>
          )}
        </div>
      )}
      <div className="text-xs" data-testid="company-kb-status">{statusLine}</div>
      {sync && <div className="text-xs text-muted-foreground" data-testid="company-kb-counts">{counts}</div>}
      {admin && prefix && (
        <button type="button" className="self-start text-xs text-primary underline" onClick={() => setShowAll((v) => !v)}>
          {showAll ? `Show only ${prefix}` : "Show all repo files (for cleanup)"}
        </button>
      )}
      {files.length === 0 ? (
        <div className="rounded-lg border border-dashed border-border p-4 text-center" data-testid="company-kb-empty">
          <div className="text-sm font-medium">
            {wrongFolder ? `No files under \`${prefix}\`` : wording.workspace === "My Knowledge" ? "My Knowledge is empty" : "No KB files indexed yet"}
          </div>
          <div className="mt-1 text-xs text-muted-foreground">
            {wrongFolder ? "Wrong-folder publishes may be at the repo root \u2014 use \u201cShow all repo files\u201d above." : emptyHint}
          </div>
        </div>
      ) : (
        <>
          {admin && (
            <div className="flex items-center gap-2 text-xs">
              <button
                type="button"
                className="text-primary disabled:opacity-50"
                disabled={actionDisabled}
                onClick={() => setSelected(allSelected ? new Set() : new Set(files.map((f) => f.relativePath)))}
              >
                {allSelected ? "Deselect all" : "Select all"}
              </button>
              <span className="text-muted-foreground" data-testid="company-kb-selected">
                {selected.size > 0 ? `${selected.size} selected` : "Tap \u25a1 then Delete"}
              </span>
            </div>
          )}
          <ul className="min-h-0 flex-1 space-y-1 overflow-y-auto" data-testid="company-kb-list">
            {files.map((file) => {
              const isSelected = selected.has(file.relativePath);
              let facts = file.category || "docs";
              if ((file.wordCount ?? 0) > 0) facts += ` \u00b7 ${plural(file.wordCount ?? 0, "word")}`;
              if (file.updatedAt) facts += ` \u00b7 Updated ${localDateTime(file.updatedAt)}`;
              return (
                <li
                  key={file.relativePath}
                  data-path={file.relativePath}
                  data-selected={isSelected}
                  className={`flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 hover:bg-secondary ${isSelected ? "bg-primary/10" : ""}`}
                  onClick={() => void open(file)}
                >
                  {admin && (
                    <button
                      type="button"
                      title={isSelected ? "Deselect" : "Select to delete"}
                      aria-label={isSelected ? "Deselect" : "Select to delete"}
                      className="shrink-0"
                      onClick={(e) => {
                        e.stopPropagation();
                        toggle(file.relativePath);
                      }}
                    >
                      {isSelected ? <CheckSquare size={14} /> : <Square size={14} />}
                    </button>
                  )}
                  <div className="min-w-0 flex-1">
                    <div className="truncate text-sm">{file.relativePath}</div>
                    <div className="truncate text-xs text-muted-foreground">{facts}</div>
                  </div>
                  {admin && (
                    <button
                      type="button"
                      title="Delete from knowledge repo"
                      aria-label="Delete from knowledge repo"
                      disabled={actionDisabled}
                      className="shrink-0 rounded p-1 text-destructive hover:bg-destructive/10 disabled:opacity-40"
                      onClick={(e) => {
                        e.stopPropagation();
                        void remove([file.relativePath]);
                      }}
                    >
                      {deleting ? <Loader2 size={12} className="animate-spin" /> : <Trash2 size={12} />}
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        </>
      )}
      {projectId && (
        <TeamNoteDialog
          open={noteOpen}
          projectId={projectId}
          initialContent={NOTE_TEMPLATE}
          onClose={() => setNoteOpen(false)}
          onPublished={(text) => {
            setStatus(text);
            void load();
          }}
        />
      )}
    </div>
  );
}
