// The organisation's knowledge vault: its state, a sync of the open
// workspace, and the stored files with their removal.
import { useCallback, useEffect, useState } from "react";
import { Loader2, RefreshCw, ShieldCheck, Trash2 } from "lucide-react";
import { controlPlaneRequest, cpPath } from "../shared/controlPlane";
import { useProjectStore } from "../shared/projectStore";
import { readVaultStatus, syncProjectKnowledgeToOrgVault, type VaultRecord } from "./vault";

export interface VaultFile {
  id: string;
  filename: string;
  byteSize: number;
  sourceLabel?: string;
}

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));
export const fileSizeLine = (f: VaultFile) => `${(f.byteSize / 1024).toFixed(1)} KB${f.sourceLabel ? ` · ${f.sourceLabel}` : ""}`;

// The vault's state at the service with the panel's three actions: load,
// sync the open workspace, remove a file.
function useVault(activeProjectId: string | null) {
  const [configured, setConfigured] = useState<boolean | null>(null);
  const [vault, setVault] = useState<VaultRecord | null>(null);
  const [files, setFiles] = useState<VaultFile[]>([]);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    setBusy(true);
    setError(null);
    try {
      const status = await controlPlaneRequest<{ configured?: boolean }>("/org/files/status");
      setConfigured(status.configured === true);
      const list = await controlPlaneRequest<{ files?: VaultFile[] }>("/org/files");
      setFiles(Array.isArray(list.files) ? list.files : []);
      setVault(await readVaultStatus());
    } catch (err) {
      setConfigured(false);
      setError(message(err));
    } finally {
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const sync = async () => {
    if (!activeProjectId) {
      setError("Open a workspace first, then sync.");
      return;
    }
    setBusy(true);
    setNotice(null);
    setError(null);
    try {
      const r = await syncProjectKnowledgeToOrgVault(activeProjectId);
      setNotice(r.skipped ? r.reason || "Sync skipped" : `Synced ${r.synced} file(s) to the encrypted org vault.`);
      await load();
    } catch (err) {
      setError(message(err));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (id: string) => {
    setBusy(true);
    try {
      await controlPlaneRequest(cpPath("/org/files", id), { method: "DELETE" });
      await load();
    } catch (err) {
      setError(message(err));
    } finally {
      setBusy(false);
    }
  };
  return { configured, vault, files, busy, notice, error, load, sync, remove };
}

function statusLine(secured: boolean, configured: boolean | null): string {
  if (!secured) return "Cloud sync is off. Choose Quenza Secured under Knowledge storage to use your organization's vault.";
  if (configured === null) return "Checking vault…";
  if (configured) return "Cloud vault connected. Uploads sync here after indexing.";
  return "Vault storage is not configured on the control plane. Configure it, restart the service and refresh this panel. Local files still work for Talk and Chat.";
}

function VaultFiles({ files, busy, remove }: { files: VaultFile[]; busy: boolean; remove: (id: string) => Promise<void> }) {
  return (
    <ul data-testid="vault-files" className="max-h-72 space-y-1 overflow-y-auto">
      {files.map((f) => (
        <li key={f.id} data-testid="vault-file" className="flex items-center gap-2 rounded-md border border-border px-2 py-1.5">
          <div className="min-w-0 flex-1">
            <p className="truncate text-sm">{f.filename}</p>
            <p className="truncate text-xs text-muted-foreground">{fileSizeLine(f)}</p>
          </div>
          <button type="button" title="Delete from vault" aria-label="Delete from vault" disabled={busy} onClick={() => void remove(f.id)} className="rounded p-1 text-red-500 hover:bg-red-500/10 disabled:opacity-40">
            <Trash2 size={14} />
          </button>
        </li>
      ))}
    </ul>
  );
}

export function VaultPanel() {
  const activeProjectId = useProjectStore((s) => s.activeProjectId);
  const { configured, vault, files, busy, notice, error, load, sync, remove } = useVault(activeProjectId);
  const secured = vault?.mode === "secured";
  return (
    <div data-testid="vault-panel" className="space-y-3">
      <div className="flex items-start justify-between gap-3">
        <div>
          <h3 className="flex items-center gap-2 font-semibold">
            <ShieldCheck size={16} /> Knowledge vault
          </h3>
          <p className="text-xs text-muted-foreground">
            {secured
              ? "Quenza Secured · Azure Blob · private per organization"
              : "Knowledge stays on this device. Cloud sync needs Quenza Secured under Knowledge storage."}
          </p>
        </div>
        <button type="button" title="Refresh" aria-label="Refresh" disabled={busy} onClick={() => void load()} className="rounded-md border border-border p-1.5 hover:bg-secondary disabled:opacity-60">
          <RefreshCw size={14} className={busy ? "animate-spin" : undefined} />
        </button>
      </div>
      <p data-testid="vault-status" className="rounded-md border border-border bg-secondary/40 px-3 py-2 text-xs">
        {statusLine(secured, configured)}
      </p>
      <button
        type="button"
        disabled={busy || !activeProjectId || !secured}
        onClick={() => void sync()}
        className="inline-flex items-center gap-1.5 rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground disabled:opacity-60"
      >
        {busy && <Loader2 size={14} className="animate-spin" />}
        Sync current workspace to cloud vault
      </button>
      {notice && <p data-testid="vault-notice" className="text-xs text-emerald-500">{notice}</p>}
      {error && <p data-testid="vault-error" className="text-xs text-red-500">{error}</p>}
      <VaultFiles files={files} busy={busy} remove={remove} />
      {!busy && files.length === 0 && !error && <p className="text-xs text-muted-foreground">No cloud files yet — upload business documents to get started.</p>}
    </div>
  );
}
