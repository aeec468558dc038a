// What the composer collects for the knowledge feed: local paths picked,
// dropped (the shell's drag events, or a plain browser tab's own drop) or
// pasted as images, and the files of the latest pick or drop that were
// refused.
import { useEffect, useState, type ClipboardEvent } from "react";
import { dropTargetAt, onDrag } from "../api/shell";
import { shellInfo } from "../api/shellInfo";
import { chooseFiles, fileBytes, uploadEach, knowledgeCommands, type Chosen, type Refusal } from "../knowledge";

const KNOWLEDGE_EXTENSIONS = ["md", "markdown", "pdf"];
const IMAGE_EXTENSIONS = ["jpg", "jpeg", "png", "webp", "gif"];
const NAMED_IMAGE = /\.(png|jpe?g|webp|gif)$/i;

// The extension a pasted image is stored under.
export function imageExtension(type: string): string {
  if (type === "image/jpeg") return "jpg";
  if (type === "image/webp") return "webp";
  if (type === "image/gif") return "gif";
  return "png";
}

// The item's own name when it names an image file, else a generic one.
export function pastedImageName(name: string | undefined, type: string): string {
  return name && NAMED_IMAGE.test(name) ? name : `screenshot-paste.${imageExtension(type)}`;
}

// Stores every pasted image as a temporary upload; one failure rejects the
// whole paste, so nothing of it is collected.
async function uploadAll(files: Array<{ file: Blob; name: string }>): Promise<string[]> {
  return Promise.all(
    files.map(async ({ file, name }) => knowledgeCommands.saveTempUpload(await fileBytes(file), name)),
  );
}

export interface ComposerFileOptions {
  feeding: boolean;
  allowImages: boolean;
  disabled: boolean;
}

export function useComposerFiles({ feeding, allowImages, disabled }: ComposerFileOptions) {
  const [paths, setPaths] = useState<string[]>([]);
  const [dragging, setDragging] = useState(false);
  // The files of the latest pick or drop that were refused, with reasons.
  const [refused, setRefused] = useState<Refusal[]>([]);

  const addPaths = (added: string[]) =>
    setPaths((current) => {
      const next = current.slice();
      for (const p of added) if (p && !next.includes(p)) next.push(p);
      return next.length === current.length ? current : next;
    });
  const take = (chosen: Chosen) => {
    setRefused(chosen.refused);
    addPaths(chosen.paths);
  };
  useShellDrag(feeding, setDragging, addPaths);
  useBrowserDrop(feeding, setDragging, take);

  const attachFiles = async () => {
    try {
      const chosen = await chooseFiles({
        multiple: true,
        directory: false,
        filters: [
          allowImages
            ? { name: "Knowledge files & photos", extensions: [...KNOWLEDGE_EXTENSIONS, ...IMAGE_EXTENSIONS] }
            : { name: "Knowledge files", extensions: KNOWLEDGE_EXTENSIONS },
        ],
      });
      if (chosen.paths.length > 0 || chosen.refused.length > 0) take(chosen);
    } catch (err) {
      console.error("Attach failed:", err);
    }
  };

  const attachFolder = async () => {
    try {
      const chosen = await chooseFiles({ multiple: false, directory: true });
      if (chosen.paths.length > 0 || chosen.refused.length > 0) take(chosen);
    } catch (err) {
      console.error("Folder attach failed:", err);
    }
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    if (!allowImages || !feeding || disabled) return;
    const items = Array.from(event.clipboardData?.items ?? []).filter((item) => item.type.startsWith("image/"));
    if (items.length === 0) return;
    event.preventDefault();
    const files: Array<{ file: Blob; name: string }> = [];
    for (const item of items) {
      const file = item.getAsFile();
      if (file) files.push({ file, name: pastedImageName(file.name, item.type) });
    }
    if (files.length === 0) return;
    uploadAll(files).then(addPaths, (err) => console.error("Paste image failed:", err));
  };

  return { paths, setPaths, dragging, refused, setRefused, attachFiles, attachFolder, onPaste };
}

// The window's drag events carry absolute paths; they are taken even while
// the composer is disabled.
function useShellDrag(feeding: boolean, setDragging: (dragging: boolean) => void, addPaths: (paths: string[]) => void): void {
  useEffect(() => {
    if (!feeding) return;
    const stop = onDrag((event) => {
      // Over another drop target (the journal's) the drop is that target's.
      const elsewhere = dropTargetAt(event.position) !== null;
      if ((event.kind === "enter" || event.kind === "over") && !elsewhere) setDragging(true);
      else setDragging(false);
      if (event.kind === "drop" && !elsewhere && event.paths.length > 0) addPaths(event.paths);
    });
    return () => {
      stop();
      setDragging(false);
    };
  }, [feeding]);
}

// A plain browser tab gets no paths from the shell, only the page's own
// drop with File objects: those are uploaded like pasted images.
function useBrowserDrop(feeding: boolean, setDragging: (dragging: boolean) => void, take: (chosen: Chosen) => void): void {
  useEffect(() => {
    if (!feeding || shellInfo.nativeWindows) return;
    const hasFiles = (e: DragEvent) => !!e.dataTransfer && Array.from(e.dataTransfer.types).includes("Files");
    const over = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      setDragging(true);
    };
    const leave = (e: DragEvent) => {
      if (e.relatedTarget === null) setDragging(false);
    };
    const drop = (e: DragEvent) => {
      if (!hasFiles(e) || e.defaultPrevented) return;
      e.preventDefault();
      setDragging(false);
      const files = Array.from(e.dataTransfer?.files ?? []).map((file) => ({ file, name: file.name || "upload" }));
      if (files.length === 0) return;
      // Each dropped file on its own: a refused one is named, the rest come in.
      uploadEach(files).then(take, (err) => console.error("Drop upload failed:", err));
    };
    window.addEventListener("dragenter", over);
    window.addEventListener("dragover", over);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragenter", over);
      window.removeEventListener("dragover", over);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
    };
  }, [feeding]);
}
