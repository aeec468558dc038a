// Where knowledge files go, and the company knowledge repository with its
// sync and disconnect.
import { Loader2 } from "lucide-react";
import { backupsText, indexedFiles, useSettingsViewStore } from "../settingsViewStore";
import { FormField, Section } from "./parts";

export function KnowledgeTab() {
  const repo = useSettingsViewStore((s) => s.repo);
  const syncing = useSettingsViewStore((s) => s.syncing);
  const address = useSettingsViewStore((s) => s.form.knowledgeRepoUrl);
  const saveAndSync = useSettingsViewStore((s) => s.saveAndSync);
  const disconnect = useSettingsViewStore((s) => s.disconnectRepo);
  const connected = repo.connectedUrl !== null;
  const syncLabel = syncing ? "Syncing repository..." : connected ? "Save & Re-sync" : "Save & Sync Now";
  return (
    <div className="space-y-4">
      <Section title="Default Knowledge Base (.memory) Save Path">
        <FormField
          field="defaultMemoryPath"
          label="Directory Path"
          placeholder="Leave blank for default (~/.local/share/com.velmora.quenza/projects/…/.memory)"
        />
        <p className="text-xs text-muted-foreground">Where generated and imported .md knowledge files are saved by default across workspaces.</p>
      </Section>
      <Section
        title="Company Knowledge Repository"
        hint={
          <>
            Git repository containing team markdown docs. Quenza clones it locally, indexes all
            <code> .md </code>
            files, and links folders to projects for chat context.
          </>
        }
      >
        {connected && (
          <div data-testid="repo-connected" className="rounded-md border border-emerald-500/30 bg-emerald-500/5 p-3 text-sm">
            <div className="text-xs font-semibold text-success">Currently connected</div>
            <div className="break-all">{repo.connectedUrl}</div>
            <div className="text-xs text-muted-foreground">{indexedFiles(repo.fileCount)}</div>
          </div>
        )}
        <FormField field="knowledgeRepoUrl" label="Git repository URL" placeholder="https://github.com/your-org/team-docs.git" />
        <FormField field="knowledgeRepoBranch" label="Branch" placeholder="main" />
        <div className="flex flex-wrap gap-2">
          <button
            type="button"
            data-testid="repo-sync"
            disabled={syncing || address.trim() === ""}
            onClick={() => void saveAndSync()}
            className="inline-flex items-center gap-1.5 rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground disabled:opacity-50"
          >
            {syncing && <Loader2 size={14} className="animate-spin" />}
            {syncLabel}
          </button>
          {connected && (
            <button
              type="button"
              data-testid="repo-disconnect"
              disabled={syncing}
              onClick={() => void disconnect()}
              className="rounded-md border border-border px-3 py-1.5 text-sm hover:bg-secondary disabled:opacity-50"
            >
              Disconnect
            </button>
          )}
        </div>
        {repo.lastMessage && (
          <p data-testid="repo-status" className="text-xs text-muted-foreground">
            {repo.lastMessage}
          </p>
        )}
        {(repo.backups ?? 0) > 0 && (
          <p data-testid="repo-backups" className="text-xs text-muted-foreground">
            {backupsText(repo.backups ?? 0)}
          </p>
        )}
      </Section>
    </div>
  );
}
