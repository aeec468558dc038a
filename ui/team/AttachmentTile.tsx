// One attachment of a team message: an image preview or a file icon, its
// size, the learned mark, and the download to a chosen place.
import { useEffect, useState } from "react";
import { Download, FileText, Image as ImageIcon } from "lucide-react";
import { invoke } from "../api/transport";
import { saveDialog } from "../api/shell";
import { knowledgeCommands } from "../knowledge";
import { errorText } from "../util/text";
import { downloadCollabAttachment, type Attachment } from "./collab";
import { formatBytes } from "./teamDisplay";

const cancelled = (err: unknown) => /cancel/i.test(errorText(err));

// Writes the bytes where the user chooses: the shell's file plug-in first,
// the back end's writer when the plug-in refuses. Resolves false when
// nothing could be written and the browser should download instead.
async function saveChosen(filename: string, bytes: Uint8Array<ArrayBuffer>): Promise<"saved" | "cancelled" | "fallback"> {
  let path: string | null;
  try {
    path = await saveDialog({ title: "Save file", defaultPath: filename });
  } catch (err) {
    return cancelled(err) ? "cancelled" : "fallback";
  }
  if (path === null) return "cancelled";
  try {
    await invoke("plugin:fs|write_file", { path, data: Array.from(bytes) });
    return "saved";
  } catch {
    try {
      await knowledgeCommands.saveFileBytes(path, bytes);
      return "saved";
    } catch (err) {
      return cancelled(err) ? "cancelled" : "fallback";
    }
  }
}

function browserDownload(filename: string, bytes: Uint8Array<ArrayBuffer>, type: string) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = filename;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 2000);
}

export function AttachmentTile(props: { attachment: Attachment; mine: boolean; hideLearned: boolean; onError: (text: string) => void }) {
  const a = props.attachment;
  const image = (a.contentType ?? "").startsWith("image/");
  const [preview, setPreview] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!image) return;
    let url: string | null = null;
    let live = true;
    downloadCollabAttachment(a.id)
      .then((bytes) => {
        if (!live) return;
        url = URL.createObjectURL(new Blob([bytes], { type: a.contentType ?? "image/*" }));
        setPreview(url);
      })
      .catch(() => undefined);
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [a.id, a.contentType, image]);

  const download = async () => {
    if (busy) return;
    setBusy(true);
    try {
      const bytes = await downloadCollabAttachment(a.id);
      if (bytes.length === 0) throw new Error("Empty file");
      const outcome = await saveChosen(a.filename, bytes);
      if (outcome === "fallback") browserDownload(a.filename, bytes, a.contentType || "application/octet-stream");
    } catch (err) {
      props.onError(errorText(err) || "Could not download file");
    } finally {
      setBusy(false);
    }
  };

  return (
    <button
      type="button"
      data-testid="attachment-tile"
      title={`Download ${a.filename}`}
      onClick={() => void download()}
      className={`mt-1 flex w-full max-w-xs items-center gap-2 rounded-md border p-2 text-left text-xs ${
        props.mine ? "border-primary/40 bg-primary/10" : "border-border bg-secondary/40"
      }`}
    >
      {preview ? (
        <img src={preview} alt={a.filename} className="h-12 w-12 rounded object-cover" />
      ) : image ? (
        <ImageIcon size={16} />
      ) : (
        <FileText size={16} />
      )}
      <span className="min-w-0 flex-1">
        <span className="block truncate font-medium">{a.filename}</span>
        <span className="block text-muted-foreground">{formatBytes(a.byteSize ?? 0)}</span>
        {a.learned && !props.hideLearned && <span className="block text-emerald-500">Quietly saved to company knowledge</span>}
      </span>
      <Download size={14} className={busy ? "animate-pulse" : ""} />
    </button>
  );
}
