// The business audience's road to a project: choose files, then add them to
// the workspace that is open or to a new one the user names (the first
// file's name offered), and a copy goes to the organisation's vault.
import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { Check, FileSpreadsheet, FileText, Image as ImageIcon, Loader2, Upload } from "lucide-react";
import { useOrgSessionStore } from "../shared/orgSession";
import { useLayoutStore } from "../shared/layoutStore";
import { errorText } from "../util/text";
import { pickedNames, pickedPaths, pickFiles, type Picked, type Refusal } from "./choose";
import { knowledgeCommands } from "./commands";
import { markProjectReady, progressLine, watchImport, type ImportWatch } from "./importFlow";
import { RefusalList } from "./RefusalList";
import { plural } from "./display";
import { Modal, ModalHeader } from "../shared/Modal";
import { businessProjectName, lastPathPiece } from "./projectNames";
import { useProjectStore } from "../shared/projectStore";
import type { Project } from "../shared/types";


export const BUSINESS_EXTENSIONS = ["xlsx", "xls", "ods", "csv", "docx", "pdf", "txt", "md", "markdown", "jpg", "jpeg", "png", "webp", "gif"];
export const CLOSE_AFTER_MS = 1400;

// The organisation's vault as the dialog uses it; the shell hands in the
// team workspace's.
export interface UploadVault {
  // Why no cloud copy can be made now, or null when one can.
  unavailableReason: () => Promise<string | null>;
  // Copies the project into the vault and gives the note on how that went.
  copy: (projectId: string) => Promise<string>;
}

type Destination = "current" | "new";

// The workspace that is open, when files can go into it: the company
// knowledge comes from the shared repository, not from uploads.
function currentWorkspace(): Project | null {
  const { projects, activeProjectId } = useProjectStore.getState();
  const project = projects.find((p) => p.id === activeProjectId);
  return project && project.type !== "kb" && project.metadata?.isCompanyKb !== true ? project : null;
}

export function BusinessUploadDialog({ vault }: { vault: UploadVault }) {
  const closeModal = useLayoutStore((s) => s.closeBusinessUploadModal);
  const [current] = useState(currentWorkspace);
  // The files picked and waiting for the user's choice of workspace.
  const [picked, setPicked] = useState<Picked | null>(null);
  const [destination, setDestination] = useState<Destination>(current ? "current" : "new");
  const [newName, setNewName] = useState("");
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

  const choose = async () => {
    setError(null);
    setStatus(null);
    setIndexed(0);
    setRefused([]);
    try {
      const next = await pickFiles({ multiple: true, filters: [{ name: "Business files & photos", extensions: BUSINESS_EXTENSIONS }] });
      const names = pickedNames(next);
      if (names.length === 0) return;
      setPicked(next);
      setNewName(businessProjectName(names[0]));
    } catch (err) {
      setError(errorText(err) || "Upload failed. Please try again.");
    }
  };

  const upload = async () => {
    if (!picked) return;
    setError(null);
    setStatus(null);
    setIndexed(0);
    setRefused([]);
    let watch: ImportWatch | null = null;
    setBusy(true);
    try {
      const chosen = await pickedPaths(picked);
      setPicked(null);
      const paths = chosen.paths;
      setRefused(chosen.refused);
      if (paths.length === 0) {
        // Every chosen file was refused on its way in: each is named.
        if (chosen.refused.length > 0) setStatus("No supported content found in the selection.");
        return;
      }
      let project: Project;
      // The import answers with every file of the project: the new ones are
      // those it did not list before.
      let before = new Set<string>();
      if (destination === "current" && current) {
        project = current;
        before = new Set((await knowledgeCommands.listKnowledgeFiles(project.id)).map((f) => f.id));
      } else {
        setStatus("Creating your workspace\u2026");
        const orgId = useOrgSessionStore.getState().session?.orgId;
        const name = newName.trim() || businessProjectName(paths[0]);
        project = await knowledgeCommands.addProject({ name, type: "git_local", ...(orgId ? { orgId } : {}) });
        useProjectStore.getState().addProject(project);
      }
      useProjectStore.getState().setActiveProject(project.id);
      setStatus(`Importing ${plural(paths.length, "file")}\u2026`);
      watch = await watchImport(project.id, (p) => {
        const line = progressLine(p);
        // Files now convert side by side, so two steps can arrive before the
        // next frame; draw each one, or the dialog skips straight past it.
        if (line) flushSync(() => setStatus(line));
      });
      const files = (await knowledgeCommands.importKnowledgeFiles(project.id, paths)).filter((f) => !before.has(f.id));
      const allRefused = chosen.refused.concat(await watch.refused());
      setRefused(allRefused);
      setIndexed(files.length);
      await markProjectReady(project.id);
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

  const pickedCount = picked ? pickedNames(picked).length : 0;
  const where = picked && (
    <div className="mt-3 space-y-2 rounded-lg border border-border p-2 text-sm" data-testid="business-upload-where">
      <div className="text-xs text-muted-foreground">{`${plural(pickedCount, "file")} chosen: ${pickedNames(picked).map(lastPathPiece).join(", ")}`}</div>
      <div role="radiogroup" aria-label="Add the files to" className="space-y-1">
        {current && (
          <label className="flex items-center gap-2">
            <input type="radio" name="upload-destination" checked={destination === "current"} onChange={() => setDestination("current")} />
            <span>{`Add to \u201c${current.name}\u201d`}</span>
          </label>
        )}
        <label className="flex items-center gap-2">
          <input type="radio" name="upload-destination" checked={destination === "new"} onChange={() => setDestination("new")} />
          <span>New workspace</span>
        </label>
      </div>
      {destination === "new" && (
        <label className="block text-xs">
          <span className="text-muted-foreground">Workspace name</span>
          <input
            className="mt-1 w-full rounded border border-border bg-background px-2 py-1 text-sm"
            value={newName}
            onChange={(e) => setNewName(e.target.value)}
            data-testid="business-upload-name"
          />
        </label>
      )}
    </div>
  );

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
      {where}
      {picked && !busy ? (
        <div className="mt-4 flex gap-2">
          <button
            type="button"
            className="rounded-md border border-border px-3 py-2 text-sm hover:bg-secondary"
            onClick={() => void choose()}
          >
            Choose other files
          </button>
          <button
            type="button"
            data-testid="business-upload-go"
            className="inline-flex flex-1 items-center justify-center gap-2 rounded-md bg-primary px-3 py-2 text-sm font-medium text-primary-foreground"
            onClick={() => void upload()}
          >
            <Upload size={14} />
            {`Upload ${plural(pickedCount, "file")}`}
          </button>
        </div>
      ) : (
        <button
          type="button"
          disabled={busy}
          className="mt-4 inline-flex w-full items-center justify-center gap-2 rounded-md bg-primary px-3 py-2 text-sm font-medium text-primary-foreground disabled:opacity-60"
          onClick={() => void choose()}
        >
          {busy ? <Loader2 size={14} className="animate-spin" /> : <Upload size={14} />}
          {busy ? "Working\u2026" : "Choose files to upload"}
        </button>
      )}
    </Modal>
  );
}
