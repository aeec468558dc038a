// The application menu and its keyboard shortcuts. In the desktop window the
// shell shows a native menu bar built from the description below; in a plain
// browser the same shortcuts are handled by a key listener. Either way a
// choice calls the handler of the set passed last.
import { shellInfo } from "../api/shellInfo";
import { invoke, subscribe } from "../api/transport";

export interface AppMenuHandlers {
  onNewConversation: () => void;
  onAddProject: () => void;
  onOpenSettings: () => void;
  onToggleSidebar: () => void;
  onToggleKnowledge: () => void;
  onOpenMemory: () => void;
  onOpenAnalyze: () => void;
  onOpenCompanyKb: () => void;
}

export const MENU_EVENT = "quenza://menu";

type HandlerName = keyof AppMenuHandlers;

const ABOUT_TEXT = "Company knowledge assistant — chat with project memory, analyze codebases, and reuse team docs.";
const HELP_ABOUT_TEXT = "Quenza helps you explore company and project knowledge with AI — Auto Mode or a pinned model.";

type MenuDescription =
  | { text: string; items: MenuDescription[] }
  | { id: string; text: string; accelerator?: string }
  | { item: string };

const separator = { item: "Separator" };
const entry = (id: string, text: string, accelerator?: string): MenuDescription =>
  accelerator ? { id, text, accelerator } : { id, text };

export const MENU: MenuDescription[] = [
  {
    text: "Quenza",
    items: [
      entry("about-quenza", "About Quenza"),
      separator,
      entry("settings", "Settings…", "CmdOrCtrl+,"),
      separator,
      { item: "Hide" },
      { item: "HideOthers" },
      { item: "ShowAll" },
      separator,
      { item: "Quit" },
    ],
  },
  {
    text: "File",
    items: [
      entry("new-conversation", "New Conversation", "CmdOrCtrl+N"),
      entry("add-project", "Add Project…", "CmdOrCtrl+Shift+N"),
      separator,
      entry("open-settings-file", "Settings…"),
      separator,
      { item: "CloseWindow" },
    ],
  },
  {
    text: "Edit",
    items: [{ item: "Undo" }, { item: "Redo" }, separator, { item: "Cut" }, { item: "Copy" }, { item: "Paste" }, { item: "SelectAll" }],
  },
  {
    text: "View",
    items: [
      entry("toggle-sidebar", "Toggle Sidebar", "CmdOrCtrl+B"),
      entry("toggle-knowledge", "Toggle Knowledge Panel", "CmdOrCtrl+Shift+K"),
      separator,
      { item: "Fullscreen" },
    ],
  },
  {
    text: "Knowledge",
    items: [
      entry("open-memory", "Memory Files", "CmdOrCtrl+1"),
      entry("open-analyze", "Analyze", "CmdOrCtrl+2"),
      entry("open-company-kb", "Company Knowledge", "CmdOrCtrl+3"),
    ],
  },
  { text: "Window", items: [{ item: "Minimize" }, { item: "Maximize" }, separator, { item: "CloseWindow" }] },
  { text: "Help", items: [entry("help-settings", "Open Settings"), entry("help-about", "About Quenza")] },
];

const ITEM_HANDLERS: Record<string, HandlerName> = {
  settings: "onOpenSettings",
  "new-conversation": "onNewConversation",
  "add-project": "onAddProject",
  "open-settings-file": "onOpenSettings",
  "toggle-sidebar": "onToggleSidebar",
  "toggle-knowledge": "onToggleKnowledge",
  "open-memory": "onOpenMemory",
  "open-analyze": "onOpenAnalyze",
  "open-company-kb": "onOpenCompanyKb",
  "help-settings": "onOpenSettings",
};

const ABOUT_BOXES: Record<string, { title: string; message: string }> = {
  "about-quenza": { title: "Quenza", message: ABOUT_TEXT },
  "help-about": { title: "About Quenza", message: HELP_ABOUT_TEXT },
};

// The browser's stand-ins for the menu's shortcuts: key (lower case) and
// whether Shift is held.
const SHORTCUTS: Array<{ key: string; shift: boolean; handler: HandlerName }> = [
  { key: "n", shift: false, handler: "onNewConversation" },
  { key: "n", shift: true, handler: "onAddProject" },
  { key: ",", shift: false, handler: "onOpenSettings" },
  { key: "b", shift: false, handler: "onToggleSidebar" },
  { key: "k", shift: true, handler: "onToggleKnowledge" },
  { key: "1", shift: false, handler: "onOpenMemory" },
  { key: "2", shift: false, handler: "onOpenAnalyze" },
  { key: "3", shift: false, handler: "onOpenCompanyKb" },
];

let kept: AppMenuHandlers | null = null;
let installed = false;
let building = false;
let subscribed: Promise<unknown> | null = null;
let listening = false;

export function appMenuHandlers(): AppMenuHandlers | null {
  return kept;
}

// Runs a menu item's choice on the handlers kept at that moment.
export function runMenuItem(id: string): void {
  const about = ABOUT_BOXES[id];
  if (about) {
    invoke("plugin:dialog|message", { ...about, kind: "info" }).catch((err) => console.warn("Could not show the about box:", err));
    return;
  }
  const name = ITEM_HANDLERS[id];
  if (name && kept) kept[name]();
}

function onKey(event: KeyboardEvent): void {
  if (!(event.ctrlKey || event.metaKey) || event.altKey || event.defaultPrevented) return;
  const key = event.key.toLowerCase();
  const found = SHORTCUTS.find((s) => s.key === key && s.shift === event.shiftKey);
  if (!found || !kept) return;
  event.preventDefault();
  kept[found.handler]();
}

async function buildMenu(): Promise<void> {
  // One subscription for the page's life, kept across failed attempts.
  subscribed ??= subscribe(MENU_EVENT, (payload) => {
    const id = (payload as { id?: unknown } | null)?.id;
    if (typeof id === "string") runMenuItem(id);
  }).catch((err) => {
    subscribed = null;
    throw err;
  });
  await subscribed;
  const menu = await invoke<{ rid: number }>("plugin:menu|new", { items: MENU });
  await invoke("plugin:menu|set_as_app_menu", { rid: menu.rid });
}

// Keeps `handlers` for every later choice; builds the menu only while it has
// not been installed (a failed attempt is tried again on the next call).
export function installAppMenu(handlers: AppMenuHandlers): void {
  kept = handlers;
  if (!shellInfo.nativeWindows) {
    if (!listening && typeof document !== "undefined") {
      document.addEventListener("keydown", onKey);
      listening = true;
    }
    return;
  }
  if (installed || building) return;
  building = true;
  buildMenu()
    .then(() => {
      installed = true;
    })
    .catch((err) => console.warn("Failed to set up app menu:", err))
    .finally(() => {
      building = false;
    });
}
