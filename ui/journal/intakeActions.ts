// Screenshots entering the compose form: picked from disk, pasted or dropped
// (saved to the upload folder first), and their capture times.
import { dialogPaths, openDialog } from "../api/shell";
import { knowledgeCommands } from "../knowledge";
import { combineDateTime, nowLocal, todayLocal } from "./captureTime";
import { addShots, maxFilesPerIntake, saveUndatedTime, setCaptureTimes, skipUndated } from "./intake";
import { failureText, type JournalStore } from "./journalState";

export const NO_IMAGE_TEXT =
  "No image found in paste/drop. Copy the chart image itself (not a Sheets cell link), or pick files from disk.";
const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "webp", "gif"];

// Opens the compose form; the journal view supplies its default title.
export interface IntakeOptions {
  defaultTitle?: () => string;
}

export function isImageFile(file: { type?: string; name?: string }): boolean {
  if ((file.type ?? "").startsWith("image/")) return true;
  const ext = (file.name ?? "").split(".").pop()?.toLowerCase() ?? "";
  return (file.name ?? "").includes(".") && IMAGE_EXTENSIONS.includes(ext);
}

export function addFiles(
  store: JournalStore,
  keys: string[],
  files: Array<{ path: string; originalName?: string | null }>,
  target: string | null = null,
  options: IntakeOptions = {},
): void {
  if (files.length === 0) return;
  const state = store.getState();
  const next = addShots(state, keys, files, target, todayLocal(), nowLocal());
  const title = state.title.trim() === "" && options.defaultTitle ? options.defaultTitle() : state.title;
  store.setState({ ...next, composing: true, tab: "capture", title });
}

function readDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(reader.error ?? new Error("Could not read the image"));
    reader.readAsDataURL(file);
  });
}

// Pasted or dropped files: each image saved one after another; the shots
// are added only once every save succeeded.
export async function intakeFiles(
  store: JournalStore,
  keys: string[],
  files: File[],
  target: string | null = null,
  options: IntakeOptions = {},
): Promise<void> {
  store.setState({ error: null });
  const images = files.slice(0, maxFilesPerIntake).filter(isImageFile);
  if (images.length === 0) {
    store.setState({ error: NO_IMAGE_TEXT });
    return;
  }
  const saved: Array<{ path: string; originalName: string }> = [];
  try {
    for (const image of images) {
      const url = await readDataUrl(image);
      const comma = url.indexOf(",");
      const base64 = comma >= 0 ? url.slice(comma + 1) : url;
      const name = image.name || `paste-${Date.now()}.png`;
      const path = await knowledgeCommands.saveTempUpload(base64, name);
      saved.push({ path, originalName: name });
    }
  } catch (e) {
    store.setState({ error: failureText(e) });
    return;
  }
  addFiles(store, keys, saved, target, options);
}

// The images of a paste: the clipboard's image files, else its image items;
// none for a text paste.
export function clipboardImages(data: DataTransfer | null): File[] {
  if (!data) return [];
  const files = Array.from(data.files ?? []).filter(isImageFile);
  if (files.length > 0) return files;
  return Array.from(data.items ?? [])
    .filter((item) => item.kind === "file" && item.type.startsWith("image/"))
    .map((item) => item.getAsFile())
    .filter((f): f is File => f !== null);
}

export async function pickShots(
  store: JournalStore,
  keys: string[],
  target: string | null = null,
  options: IntakeOptions = {},
): Promise<void> {
  try {
    const picked = await openDialog({
      multiple: true,
      filters: [{ name: "Screenshots", extensions: IMAGE_EXTENSIONS }],
    });
    const paths = dialogPaths(picked).slice(0, maxFilesPerIntake);
    addFiles(store, keys, paths.map((path) => ({ path })), target, options);
  } catch (e) {
    store.setState({ error: failureText(e) });
  }
}

// "Save time" and "Skip" of the undated dialog.
export function saveDialogTime(store: JournalStore): void {
  const s = store.getState();
  store.setState(saveUndatedTime(s, combineDateTime(s.dialogDate, s.dialogTime), todayLocal()));
}

export function skipDialogShot(store: JournalStore): void {
  store.setState(skipUndated(store.getState()));
}

// A shot chip opens the dialog for that shot alone.
export function editShotTime(store: JournalStore, slotKey: string, path: string): void {
  const shot = store.getState().shots[slotKey]?.find((s) => s.path === path);
  if (!shot) return;
  const at = shot.capturedAt ?? "";
  const known = at.length >= 16;
  store.setState({
    undated: [{ slotKey, path, originalName: shot.originalName }],
    dialogDate: known ? at.slice(0, 10) : todayLocal(),
    dialogTime: known ? at.slice(11, 16) : nowLocal(),
    applyToAll: false,
  });
}

export function setShotTimes(store: JournalStore, targets: Array<{ slotKey: string; path: string }>, capturedAt: string) {
  store.setState(setCaptureTimes(store.getState(), targets, capturedAt, todayLocal()));
}
