// The account's privacy and data section: the service's privacy policy,
// the data export and, outside team workspaces, the account's erasure.
import { useState } from "react";
import { Loader2, ShieldCheck } from "lucide-react";
import { controlPlaneBaseUrl, openExternal } from "../shared/controlPlane";
import { useOrgSessionStore } from "../shared/orgSession";
import { deleteAccount, downloadBlob, EXPORT_DONE, exportMyData } from "./signIn";
import { isTeamWorkspace } from "../shared/workspace";

const message = (err: unknown) => (err instanceof Error ? err.message : typeof err === "string" ? err : String(err));

interface Notices {
  error: string | null;
  success: string | null;
  setError: (error: string | null) => void;
  setSuccess: (success: string | null) => void;
  clear: () => void;
}

function useNotices(): Notices {
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const clear = () => {
    setError(null);
    setSuccess(null);
  };
  return { error, success, setError, setSuccess, clear };
}

function useExport(notices: Notices) {
  const [exporting, setExporting] = useState(false);
  const runExport = async () => {
    notices.clear();
    setExporting(true);
    try {
      await exportMyData(downloadBlob);
      notices.setSuccess(EXPORT_DONE);
    } catch (err) {
      notices.setError(message(err));
    } finally {
      setExporting(false);
    }
  };
  return { exporting, runExport };
}

// The erasure's fields, kept while the box is closed and opened again.
function useErase(team: boolean, notices: Notices) {
  const [deleting, setDeleting] = useState(false);
  const [confirm, setConfirm] = useState("");
  const [password, setPassword] = useState("");
  const [email, setEmail] = useState("");
  const erase = async () => {
    notices.clear();
    if (team) {
      notices.setError("Ask your company admin to remove you from the organization.");
      return;
    }
    if (confirm !== "DELETE") {
      notices.setError("Type DELETE to confirm");
      return;
    }
    setDeleting(true);
    try {
      await deleteAccount(confirm, password, email);
      notices.setSuccess("Account deleted. Signing out…");
      await useOrgSessionStore.getState().logout();
    } catch (err) {
      notices.setError(message(err));
    } finally {
      setDeleting(false);
    }
  };
  return { deleting, confirm, setConfirm, password, setPassword, email, setEmail, erase };
}

const button = "inline-flex items-center gap-1.5 rounded-md border border-border px-3 py-1.5 text-sm hover:bg-secondary disabled:opacity-60";
const input = "w-full rounded-md border border-border bg-background px-2 py-1.5 text-sm";

function DeleteBox({ form }: { form: ReturnType<typeof useErase> }) {
  return (
    <div data-testid="delete-box" className="space-y-2 rounded-md border border-red-500/40 p-3 text-xs">
      <p>
        Permanently deletes your user record. If you are the only member of a workspace, that organisation and its vault files are removed too. Type{" "}
        <strong>DELETE</strong> to confirm.
      </p>
      <input className={input} placeholder="Type DELETE" value={form.confirm} onChange={(e) => form.setConfirm(e.target.value)} />
      <input className={input} type="password" autoComplete="off" placeholder="Password (if you signed up with email)" value={form.password} onChange={(e) => form.setPassword(e.target.value)} />
      <input className={input} placeholder="Email confirm (Google sign-in accounts)" value={form.email} onChange={(e) => form.setEmail(e.target.value)} />
      <button type="button" disabled={form.deleting} onClick={() => void form.erase()} className="rounded-md bg-red-600 px-3 py-1.5 text-sm font-medium text-white disabled:opacity-60">
        {form.deleting ? "Deleting…" : "Erase my account"}
      </button>
    </div>
  );
}

export function PrivacyData() {
  const session = useOrgSessionStore((s) => s.session);
  const team = isTeamWorkspace(session);
  const notices = useNotices();
  const { error, success, setError } = notices;
  const { exporting, runExport } = useExport(notices);
  const eraseForm = useErase(team, notices);
  const [boxOpen, setBoxOpen] = useState(false);
  return (
    <section data-testid="privacy-data" className="space-y-3 rounded-lg border border-border p-4">
      <div>
        <h3 className="flex items-center gap-2 font-semibold">
          <ShieldCheck size={16} /> Privacy &amp; data
        </h3>
        <p className="text-xs text-muted-foreground">
          {team
            ? "Policy and data export. Your company admin removes seats — you can’t delete this account yourself."
            : "GDPR-oriented controls: policy, export (portability), and account erasure."}
        </p>
      </div>
      <div className="flex flex-wrap gap-2">
        <button type="button" className={button} onClick={() => void openExternal(`${controlPlaneBaseUrl()}/privacy`).catch((err) => setError(message(err)))}>
          Privacy policy
        </button>
        <button type="button" className={button} disabled={exporting} onClick={() => void runExport()}>
          {exporting && <Loader2 size={14} className="animate-spin" />}
          Export my data
        </button>
        {!team && (
          <button type="button" className={button} onClick={() => setBoxOpen((v) => !v)}>
            Delete account
          </button>
        )}
      </div>
      {team && <p className="text-xs text-muted-foreground">To leave this company, ask an admin to remove you in Admin → Members.</p>}
      {!team && boxOpen && <DeleteBox form={eraseForm} />}
      {error && <p data-testid="privacy-error" className="text-xs text-red-400">{error}</p>}
      {success && <p data-testid="privacy-success" className="text-xs text-emerald-500">{success}</p>}
    </section>
  );
}
