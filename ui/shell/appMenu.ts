// The handlers of the native application menu. The menu always calls the
// set installed last; the menu itself asks for them through `appMenuHandlers`.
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

let installed: AppMenuHandlers | null = null;

export function installAppMenu(handlers: AppMenuHandlers): void {
  installed = handlers;
}

export function appMenuHandlers(): AppMenuHandlers | null {
  return installed;
}
