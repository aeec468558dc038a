// The business audience's road to a project: choose files, and a project
// named after the first one is made and filled with them, and a copy goes to
// the organisation's vault.
import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { Check, FileSpreadsheet, FileText, Image as ImageIcon, Loader2, Upload } from "lucide-react";
import { useOrgSessionStore } from "../shared/orgSession";
import { useLayoutStore } from "../shared/layoutStore";
import { errorText } from "../util/text";
import { chooseFiles, type Refusal } from "./choose";
import { knowledgeCommands } from "./commands";
import { markProjectReady, progressLine, watchImport, type ImportWatch } from "./importFlow";
import { RefusalList } from "./RefusalList";
import { plural } from "./display";
import { Modal, ModalHeader } from "../shared/Modal";
import { businessProjectName } from "./projectNames";
import { useProjectStore } from "../shared/projectStore";

export const BUSINESS_EXTENSIONS = ["xlsx", "xls", "csv", "docx", "pdf", "txt", "md", "markdown", "jpg", "jpeg", "png", "webp", "gif"];
export const CLOSE_AFTER_MS = 1400;

// The organisation's vault as the dialog uses it; the shell hands in the
// team workspace's.
export interface UploadVault {
  // Why no cloud copy can be made now, or null when one can.
  unavailableReason: () => Promise<string | null>;
  // Copies the project into the vault and gives the note on how that went.
  copy: (projectId: string) => Promise<string>;
}

export function BusinessUploadDialog({ vault }: { vault: UploadVault }) {
  const closeModal = useLayoutStore((s) => s.closeBusinessUploadModal);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [indexed, setIndexed] = useState(0);
  const [refused, setRefused] = useState<Refusal[]>([]);
  // A cloud copy is promised only once the organisation's vault is known to
  // take one.
  const [vaultReady, setVaultReady] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  useEffect(() => {
    let live = true;
    void vault.unavailableReason().then((reason) => {
      if (live) setVaultReady(reason === null);
    });
    return () => {
      live = false;
    };
  }, []);

  const close = () => {
    if (!busy) closeModal();
  };

  const upload = async () => {
    setError(null);
    setStatus(null);
    setIndexed(0);
    setRefused([]);
    let watch: ImportWatch | null = null;
    try {
      const chosen = await chooseFiles({ multiple: true, filters: [{ name: "Business files & photos", extensions: BUSINESS_EXTENSIONS }] });
      const paths = chosen.paths;
      setRefused(chosen.refused);
      if (paths.length === 0) {
        // Every chosen file was refused on its way in: each is named.
        if (chosen.refused.length > 0) setStatus("No supported content found in the selection.");
        return;
      }
      setBusy(true);
      setStatus("Creating your workspace\u2026");
      const orgId = useOrgSessionStore.getState().session?.orgId;
      const request = { name: businessProjectName(paths[0]), type: "git_local", ...(orgId ? { orgId } : {}) };
      const project = await knowledgeCommands.addProject(request);
      const store = useProjectStore.getState();
      store.addProject(project);
      store.setActiveProject(project.id);
      setStatus(`Importing ${plural(paths.length, "file")}\u2026`);
      watch = await watchImport(project.id, (p) => {
        const line = progressLine(p);
        // Files now convert side by side, so two steps can arrive before the
        // next frame; draw each one, or the dialog skips straight past it.
        if (line) flushSync(() => setStatus(line));
      });
      const files = await knowledgeCommands.importKnowledgeFiles(project.id, paths);
      const allRefused = chosen.refused.concat(await watch.refused());
      setRefused(allRefused);
      setIndexed(files.length);
      markProjectReady(project.id);
      if (files.length === 0) {
        setStatus("No supported content found in the selection.");
        return;
      }
      if (vaultReady) setStatus("Saving a secure cloud copy for your organization\u2026");
      const note = await vault.copy(project.id);
      setStatus(`Ready \u2014 ${plural(files.length, "file")} indexed.${note} Ask in Talk or Chat.`);
      // Named refusals stay on screen until the user closes the dialog.
      if (allRefused.length === 0) timer.current = setTimeout(closeModal, CLOSE_AFTER_MS);
    } catch (err) {
      setError(errorText(err) || "Upload failed. Please try again.");
      setStatus(null);
    } finally {
      watch?.stop();
      setBusy(false);
    }
  };

  const tiles = [
    { icon: FileSpreadsheet, title: "Spreadsheets", text: ".xlsx \u00b7 .csv" },
    { icon: FileText, title: "Documents", text: ".docx \u00b7 .pdf \u00b7 .txt" },
    { icon: ImageIcon, title: "Photos", text: ".jpg \u00b7 .png \u00b7 screenshots" },
  ];

  return (
    <Modal testId="business-upload-dialog" label="Upload your files" onClose={close} locked={busy}>
      <ModalHeader kicker="Business mode" title="Upload your files" onClose={close} locked={busy} />
      <p className="mt-2 text-sm text-muted-foreground">
        Upload Excel, CSV, Word, or PDF, plus photos and screenshots— then ask in Talk or Chat. No Git required. Screenshots are read with a vision model into searchable knowledge.
        {vaultReady && " A secure cloud copy is saved for your organization in its Azure vault."}
      </p>
      <p className="mt-2 text-xs text-muted-foreground" data-testid="business-upload-storage">
        {vaultReady ? "Encrypted cloud vault per organization (Azure Blob) · local index for instant answers" : "Files stay on this device · local index for instant answers"}
      </p>
      <div className="mt-3 grid grid-cols-3 gap-2">
        {tiles.map((t) => (
          <div key={t.title} className="rounded-lg border border-border p-2 text-center">
            <t.icon size={18} className="mx-auto text-primary" />
            <div className="mt-1 text-xs font-semibold">{t.title}</div>
            <div className="text-[11px] text-muted-foreground">{t.text}</div>
          </div>
        ))}
      </div>
      {status && (
        <div className="mt-3 flex items-center gap-2 text-sm" data-testid="business-upload-status">
          {busy && <Loader2 size={14} className="animate-spin" />}
          {!busy && indexed > 0 && <Check size={14} className="text-emerald-500" />}
          <span>{status}</span>
        </div>
      )}
      {error && <p className="mt-2 text-sm text-red-500" data-testid="business-upload-error">{error}</p>}
      {refused.length > 0 && (
        <div className="mt-2">
          <RefusalList refused={refused} testId="business-upload-refused" />
        </div>
      )}
      <button
        type="button"
        disabled={busy}
        className="mt-4 inline-flex w-full items-center justify-center gap-2 rounded-md bg-primary px-3 py-2 text-sm font-medium text-primary-foreground disabled:opacity-60"
        onClick={() => void upload()}
      >
        {busy ? <Loader2 size={14} className="animate-spin" /> : <Upload size={14} />}
        {busy ? "Working\u2026" : "Choose files to upload"}
      </button>
    </Modal>
  );
}
