// The organisation's company knowledge repository: list, read, sync,
// publish to and delete from it. Admin actions are only hidden here; the
// back end refuses them itself for other roles.
import { useState } from "react";
import { FilePlus, RefreshCw, Trash2, Upload } from "lucide-react";
import { useOrgSessionStore, type OrgSession } from "../shared/orgSession";
import { isTeamWorkspace, isWorkspaceAdmin, workspaceWording } from "../shared/workspace";
import type { KbSyncStatus } from "../settings";
import { effectivePrefix, useRepoListing, useRepoReader, useRepoRuns, type RepoListing, type RepoRuns } from "./companyRepo";
import { RepoEmpty, RepoFileList } from "./CompanyRepoList";
import { localDateTime, plural } from "./display";
import { FileView, kbFileRecord } from "./FileView";
import { TeamNoteDialog } from "./TeamNoteDialog";

export const NOTE_TEMPLATE = "## Summary\n\n\n## Details\n\n";

interface Props {
  folderPrefix?: string | null;
  projectId?: string | null;
}

const actionClass =
  "inline-flex items-center gap-1 rounded-md border border-border px-2 py-1 text-xs hover:bg-secondary disabled:cursor-not-allowed disabled:opacity-50";

interface ActionsProps {
  runs: RepoRuns;
  listing: RepoListing;
  projectId?: string | null;
  actionDisabled: boolean;
  onNewNote: () => void;
}

function RepoActions({ runs, listing, projectId, actionDisabled, onNewNote }: ActionsProps) {
  const { syncing, publishing, deleting } = runs;
  const selected = listing.selected;
  return (
    <div className="flex flex-wrap gap-1.5">
      <button type="button" className={actionClass} disabled={actionDisabled} onClick={() => void runs.runSync()}>
        <RefreshCw size={12} className={syncing ? "animate-spin" : ""} />
        {syncing ? "Syncing..." : "Sync Now"}
      </button>
      {projectId && (
        <button type="button" className={actionClass} disabled={actionDisabled} onClick={() => void runs.publish()}>
          <Upload size={12} />
          {publishing ? "Publishing..." : "Publish local memory"}
        </button>
      )}
      {projectId && (
        <button type="button" className={actionClass} disabled={actionDisabled} onClick={onNewNote}>
          <FilePlus size={12} />
          New team note
        </button>
      )}
      {selected.size > 0 && (
        <button type="button" className={`${actionClass} text-destructive`} disabled={actionDisabled} onClick={() => void runs.remove([...selected])}>
          <Trash2 size={12} />
          {deleting ? "Deleting..." : `Delete (${selected.size})`}
        </button>
      )}
    </div>
  );
}

// The texts above the list, which depend on the workspace and the role.
function repoTexts(session: OrgSession | null, sync: KbSyncStatus | null, prefix: string | null, showAll: boolean) {
  const admin = isWorkspaceAdmin(session);
  const team = isTeamWorkspace(session);
  const description = !team
    ? "Your private knowledge space. Upload files to ask and Talk \u2014 nothing is shared with a team."
    : admin
      ? "Synced from your Git knowledge repository. Analyze once, publish here, and teammates can import instead of re-analyzing."
      : "Shared company knowledge \u2014 browse and ask. Only company admins can sync, publish, or remove files.";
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
  return { description, counts, emptyHint };
}

export function CompanyRepoBrowser({ folderPrefix, projectId }: Props) {
  const session = useOrgSessionStore((s) => s.session);
  const admin = isWorkspaceAdmin(session);
  const wording = workspaceWording(session);
  const prefix = effectivePrefix(folderPrefix);
  const [noteOpen, setNoteOpen] = useState(false);
  const [showAll, setShowAll] = useState(false);

  const listing = useRepoListing(showAll ? null : prefix);
  const reader = useRepoReader();
  const runs = useRepoRuns(listing, reader, projectId);
  const { sync, files } = listing;
  const noRepo = !sync?.repoUrl;
  const actionDisabled = runs.busy || noRepo;

  if (reader.openFile) {
    const file = reader.openFile;
    return (
      <div className="h-full" data-testid="company-kb">
        <FileView
          file={kbFileRecord(file)}
          content={reader.content}
          loading={reader.loadingFile}
          onBack={reader.close}
          onDelete={admin && !noRepo ? () => void runs.remove([file.relativePath]) : undefined}
          deleting={runs.deleting}
        />
      </div>
    );
  }

  const { description, counts, emptyHint } = repoTexts(session, sync, prefix, showAll);
  const statusLine = runs.status || sync?.lastMessage || (admin ? "Not synced" : "Read-only for your role");
  const wrongFolder = !!sync && sync.fileCount > 0 && !!prefix && !showAll;

  return (
    <div className="flex h-full min-h-0 flex-col gap-2 p-3" data-testid="company-kb">
      <div>
        <h3 className="font-display text-base font-semibold">{wording.workspace}</h3>
        <p className="text-xs text-muted-foreground">{description}</p>
      </div>
      {admin && <RepoActions runs={runs} listing={listing} projectId={projectId} actionDisabled={actionDisabled} onNewNote={() => setNoteOpen(true)} />}
      <div className="text-xs" data-testid="company-kb-status">{statusLine}</div>
      {sync && <div className="text-xs text-muted-foreground" data-testid="company-kb-counts">{counts}</div>}
      {admin && prefix && (
        <button type="button" className="self-start text-xs text-primary underline" onClick={() => setShowAll((v) => !v)}>
          {showAll ? `Show only ${prefix}` : "Show all repo files (for cleanup)"}
        </button>
      )}
      {files.length === 0 ? (
        <RepoEmpty wrongFolder={wrongFolder} prefix={prefix} workspace={wording.workspace} hint={emptyHint} />
      ) : (
        <RepoFileList admin={admin} listing={listing} reader={reader} runs={runs} actionDisabled={actionDisabled} />
      )}
      {projectId && (
        <TeamNoteDialog
          open={noteOpen}
          projectId={projectId}
          initialContent={NOTE_TEMPLATE}
          onClose={() => setNoteOpen(false)}
          onPublished={(text) => {
            runs.setStatus(text);
            void listing.load();
          }}
        />
      )}
    </div>
  );
}
