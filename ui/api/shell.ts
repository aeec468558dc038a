// Shell facilities the views use beside the commands: the native open and
// save dialogs and the window's drag-and-drop events.
import { type Unsubscribe } from "./events";
import { invoke, subscribe } from "./transport";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  filters?: DialogFilter[];
}

// The chosen path, the chosen paths with `multiple`, or null when the user
// cancelled.
export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  const result = await invoke<string | string[] | null>("plugin:dialog|open", {
    options: {
      multiple: options.multiple ?? false,
      directory: options.directory ?? false,
      title: options.title ?? null,
      filters: options.filters ?? [],
    },
  });
  return result ?? null;
}

// The back end's answer to a dialog request when no desktop window is open:
// the page then asks the browser itself.
export const BROWSER_MODE_DIALOGS = "Dialogs need the desktop window; none is open in browser mode";

export function isBrowserModeDialogs(err: unknown): boolean {
  return err === BROWSER_MODE_DIALOGS || (err instanceof Error && err.message === BROWSER_MODE_DIALOGS);
}

// The accept list of a browser chooser: ".md,.pdf,…" from the filters.
export function acceptList(filters: DialogFilter[] | undefined): string {
  const exts = (filters ?? []).flatMap((f) => f.extensions).filter((e) => e && e !== "*");
  return [...new Set(exts.map((e) => `.${e.replace(/^\./, "")}`))].join(",");
}

// The browser's own file chooser, for a page without a desktop window: the
// chosen files (a folder's files with `directory`), or null when the user
// cancelled. It needs the user's click that led here (the browser allows a
// chooser only shortly after one).
export function browserChooser(options: OpenDialogOptions): Promise<File[] | null> {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.multiple = !!options.multiple || !!options.directory;
    if (options.directory) input.setAttribute("webkitdirectory", "");
    const accept = options.directory ? "" : acceptList(options.filters);
    if (accept) input.accept = accept;
    input.style.display = "none";
    input.dataset.testid = "browser-file-chooser";
    let settled = false;
    const finish = (files: File[] | null) => {
      if (settled) return;
      settled = true;
      input.remove();
      resolve(files && files.length > 0 ? files : null);
    };
    input.addEventListener("change", () => finish(Array.from(input.files ?? [])));
    input.addEventListener("cancel", () => finish(null));
    document.body.appendChild(input);
    input.click();
  });
}

// The chosen path to save to, or null when the user cancelled.
export async function saveDialog(options: { title?: string; defaultPath?: string; filters?: DialogFilter[] }): Promise<string | null> {
  const result = await invoke<string | null>("plugin:dialog|save", {
    options: { title: options.title ?? null, defaultPath: options.defaultPath ?? null, filters: options.filters ?? [] },
  });
  return typeof result === "string" && result !== "" ? result : null;
}

// The dialog's answer as a list of paths (empty when cancelled).
export function dialogPaths(result: string | string[] | null): string[] {
  if (result === null) return [];
  return (Array.isArray(result) ? result : [result]).filter((p) => typeof p === "string" && p !== "");
}

// Each drop target of the page takes its own drop and stops it there, so a
// drop on one never reaches another (the chat composer takes the drops of
// the whole window). The targets carry this attribute, which also tells
// where a drop of the window's own events (a position, no element) landed.
export const DROP_TARGET_ATTRIBUTE = "data-drop-target";

export function dropTargetAt(position: { x: number; y: number } | undefined): HTMLElement | null {
  if (!position || typeof document.elementFromPoint !== "function") return null;
  return document.elementFromPoint(position.x, position.y)?.closest<HTMLElement>(`[${DROP_TARGET_ATTRIBUTE}]`) ?? null;
}

interface PageDragEvent {
  preventDefault(): void;
  stopPropagation(): void;
  dataTransfer: { files: FileList } | null;
}

// The props of an element that is a drop target of its own: `name` marks
// it, `onFiles` gets the dropped files (none when it only swallows drops).
export function ownDrop(name: string, onFiles?: (files: File[]) => void) {
  const keep = (e: PageDragEvent) => {
    e.preventDefault();
    e.stopPropagation();
  };
  return {
    [DROP_TARGET_ATTRIBUTE]: name,
    onDragEnter: keep,
    onDragOver: keep,
    onDrop: (e: PageDragEvent) => {
      keep(e);
      onFiles?.(Array.from(e.dataTransfer?.files ?? []));
    },
  };
}

export type DragKind = "enter" | "over" | "leave" | "drop";

export interface DragEvent {
  kind: DragKind;
  paths: string[];
  position?: { x: number; y: number };
}

export const DRAG_EVENTS: Record<DragKind, string> = {
  enter: "quenza://drag-enter",
  over: "quenza://drag-over",
  leave: "quenza://drag-leave",
  drop: "quenza://drag-drop",
};

// Listens to the four drag events the window sends while files are dragged
// over it; the returned function ends every subscription, also one whose
// acknowledgement is still on its way.
export function onDrag(handler: (event: DragEvent) => void): Unsubscribe {
  let stopped = false;
  const ends: Unsubscribe[] = [];
  for (const kind of Object.keys(DRAG_EVENTS) as DragKind[]) {
    subscribe(DRAG_EVENTS[kind], (payload) => {
      const p = (payload ?? {}) as { paths?: unknown; position?: { x: number; y: number } };
      const paths = Array.isArray(p.paths) ? p.paths.filter((x): x is string => typeof x === "string") : [];
      handler({ kind, paths, position: p.position });
    })
      .then((end) => {
        if (stopped) end();
        else ends.push(end);
      })
      .catch((err) => console.warn("Drag events unavailable:", err));
  }
  return () => {
    stopped = true;
    for (const end of ends.splice(0)) end();
  };
}
