// The business audience's road to a project: choose files, then add them to
// the workspace that is open or to a new one the user names (the first
// file's name offered), and a copy goes to the organisation's vault.
import { Check, FileSpreadsheet, FileText, Image as ImageIcon, Loader2, Upload } from "lucide-react";
import { pickedNames } from "./choose";
import { RefusalList } from "./RefusalList";
import { plural } from "./display";
import { Modal, ModalHeader } from "../shared/Modal";
import { lastPathPiece } from "./projectNames";
import { useBusinessUpload, type BusinessUpload, type UploadVault } from "./businessUpload";

function UploadDestination({ u }: { u: BusinessUpload }) {
  const { picked, current, destination, setDestination } = u;
  if (!picked) return null;
  const pickedCount = pickedNames(picked).length;
  return (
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
            value={u.newName}
            onChange={(e) => u.setNewName(e.target.value)}
            data-testid="business-upload-name"
          />
        </label>
      )}
    </div>
  );
}

const TILES = [
  { icon: FileSpreadsheet, title: "Spreadsheets", text: ".xlsx \u00b7 .csv" },
  { icon: FileText, title: "Documents", text: ".docx \u00b7 .pdf \u00b7 .txt" },
  { icon: ImageIcon, title: "Photos", text: ".jpg \u00b7 .png \u00b7 screenshots" },
];

function UploadIntro({ vaultReady }: { vaultReady: boolean }) {
  return (
    <>
      <p className="mt-2 text-sm text-muted-foreground">
        Upload Excel, CSV, Word, or PDF, plus photos and screenshots— then ask in Talk or Chat. No Git required. Screenshots are read with a vision model into searchable knowledge.
        {vaultReady && " A secure cloud copy is saved for your organization in its Azure vault."}
      </p>
      <p className="mt-2 text-xs text-muted-foreground" data-testid="business-upload-storage">
        {vaultReady ? "Encrypted cloud vault per organization (Azure Blob) · local index for instant answers" : "Files stay on this device · local index for instant answers"}
      </p>
      <div className="mt-3 grid grid-cols-3 gap-2">
        {TILES.map((t) => (
          <div key={t.title} className="rounded-lg border border-border p-2 text-center">
            <t.icon size={18} className="mx-auto text-primary" />
            <div className="mt-1 text-xs font-semibold">{t.title}</div>
            <div className="text-[11px] text-muted-foreground">{t.text}</div>
          </div>
        ))}
      </div>
    </>
  );
}

function UploadProgress({ u }: { u: BusinessUpload }) {
  const { status, busy, indexed, error, refused } = u;
  return (
    <>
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
    </>
  );
}

function UploadButtons({ u }: { u: BusinessUpload }) {
  const { picked, busy } = u;
  if (picked && !busy) {
    return (
      <div className="mt-4 flex gap-2">
        <button
          type="button"
          className="rounded-md border border-border px-3 py-2 text-sm hover:bg-secondary"
          onClick={() => void u.choose()}
        >
          Choose other files
        </button>
        <button
          type="button"
          data-testid="business-upload-go"
          className="inline-flex flex-1 items-center justify-center gap-2 rounded-md bg-primary px-3 py-2 text-sm font-medium text-primary-foreground"
          onClick={() => void u.upload()}
        >
          <Upload size={14} />
          {`Upload ${plural(pickedNames(picked).length, "file")}`}
        </button>
      </div>
    );
  }
  return (
    <button
      type="button"
      disabled={busy}
      className="mt-4 inline-flex w-full items-center justify-center gap-2 rounded-md bg-primary px-3 py-2 text-sm font-medium text-primary-foreground disabled:opacity-60"
      onClick={() => void u.choose()}
    >
      {busy ? <Loader2 size={14} className="animate-spin" /> : <Upload size={14} />}
      {busy ? "Working\u2026" : "Choose files to upload"}
    </button>
  );
}

export function BusinessUploadDialog({ vault }: { vault: UploadVault }) {
  const u = useBusinessUpload(vault);
  return (
    <Modal testId="business-upload-dialog" label="Upload your files" onClose={u.close} locked={u.busy}>
      <ModalHeader kicker="Business mode" title="Upload your files" onClose={u.close} locked={u.busy} />
      <UploadIntro vaultReady={u.vaultReady} />
      <UploadProgress u={u} />
      <UploadDestination u={u} />
      <UploadButtons u={u} />
    </Modal>
  );
}
