// Screenshots entering the compose form: picked from disk, pasted or dropped
// (saved to the upload folder first), and their capture times.
import { chooseFiles, knowledgeCommands, type Chosen } from "../knowledge";
import { combineDateTime, nowLocal, todayLocal } from "./captureTime";
import { addShots, maxFilesPerIntake, saveUndatedTime, setCaptureTimes, skipUndated } from "./intake";
import { failureText, type JournalStore } from "./journalState";

// The name of the journal's drop targets (boxes carry their slot key).
export const JOURNAL_DROP = "journal";

export const NO_IMAGE_TEXT =
  "No image found in paste/drop. Copy the chart image itself (not a Sheets cell link), or pick files from disk.";
const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "webp", "gif"];

// Opens the compose form; the journal view supplies its default title.
// `target` is the slot the files go to first; without one they go one per
// empty box before boxes fill up.
export interface IntakeOptions {
  defaultTitle?: () => string;
  target?: string | null;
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
  options: IntakeOptions = {},
): void {
  if (files.length === 0) return;
  const state = store.getState();
  const next = addShots(state, keys, files, { target: options.target ?? null, today: todayLocal(), now: nowLocal() });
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
export async function intakeFiles(store: JournalStore, keys: string[], files: File[], options: IntakeOptions = {}): Promise<void> {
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
  addFiles(store, keys, saved, options);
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

const baseName = (path: string) => path.split(/[\\/]/).pop() ?? path;

// The window's dialog gives paths; in a plain browser tab the browser's
// chooser gives files, stored as uploads under the user's own names. A file
// that is no image, or that the upload refused, is named on the error line.
export async function chooseImages(name: string): Promise<{ paths: string[]; problem: string | null }> {
  const chosen: Chosen = await chooseFiles({ multiple: true, filters: [{ name, extensions: IMAGE_EXTENSIONS }] });
  const lines = chosen.refused.map((r) => `${r.name}: ${r.reason}`);
  const paths = chosen.uploaded ? chosen.paths.filter((path) => isImageFile({ name: baseName(path) })) : chosen.paths;
  if (chosen.uploaded && paths.length < chosen.paths.length) {
    lines.push(...chosen.paths.filter((p) => !paths.includes(p)).map((p) => `${baseName(p)}: not an image`));
  }
  return { paths, problem: lines.length > 0 ? lines.join("; ") : null };
}

export async function pickShots(store: JournalStore, keys: string[], options: IntakeOptions = {}): Promise<void> {
  try {
    const { paths, problem } = await chooseImages("Screenshots");
    store.setState({ error: problem });
    addFiles(store, keys, paths.slice(0, maxFilesPerIntake).map((path) => ({ path })), options);
  } catch (e) {
    store.setState({ error: failureText(e) });
  }
}

// A drop of the desktop window (paths at a position) on one of the
// journal's targets: its images go to that box's slot, or to none.
export function intakeWindowDrop(
  store: JournalStore,
  keys: string[],
  drop: { target: HTMLElement; paths: string[] },
  options: IntakeOptions = {},
): void {
  const { target, paths } = drop;
  const images = paths.filter((path) => isImageFile({ name: baseName(path) })).slice(0, maxFilesPerIntake);
  if (images.length === 0) {
    store.setState({ error: NO_IMAGE_TEXT });
    return;
  }
  store.setState({ error: null });
  const slot = target.closest<HTMLElement>("[data-slot-key]")?.dataset.slotKey ?? null;
  addFiles(store, keys, images.map((path) => ({ path })), { ...options, target: slot && keys.includes(slot) ? slot : null });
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
