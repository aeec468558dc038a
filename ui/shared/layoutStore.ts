// The shell's layout state: sidebar, knowledge panel and its tab, the open
// dialogs, the layout mode and a pending talk start. Plain values, reset
// whenever the page loads.
import { create } from "zustand";

export type LayoutMode = "narrow" | "medium" | "wide";
export type RightTab = "memory" | "team" | "contexts" | "journal" | "company-kb" | "details" | "analysis";

export interface LayoutValues {
  leftSidebarCollapsed: boolean;
  rightPanelOpen: boolean;
  activeRightTab: RightTab;
  addProjectModalOpen: boolean;
  businessUploadModalOpen: boolean;
  settingsOpen: boolean;
  layoutMode: LayoutMode;
  pendingStartTalk: boolean;
}

export interface LayoutState extends LayoutValues {
  toggleLeftSidebar: () => void;
  setLeftSidebarCollapsed: (value: boolean) => void;
  toggleRightPanel: () => void;
  setRightPanelOpen: (value: boolean) => void;
  setRightTab: (tab: RightTab) => void;
  openAddProjectModal: () => void;
  closeAddProjectModal: () => void;
  openBusinessUploadModal: () => void;
  closeBusinessUploadModal: () => void;
  openSettings: () => void;
  closeSettings: () => void;
  setLayoutMode: (mode: LayoutMode) => void;
  requestStartTalk: () => void;
  clearPendingStartTalk: () => void;
}

export const initialLayoutState: LayoutValues = {
  leftSidebarCollapsed: false,
  rightPanelOpen: true,
  activeRightTab: "memory",
  addProjectModalOpen: false,
  businessUploadModalOpen: false,
  settingsOpen: false,
  layoutMode: "wide",
  pendingStartTalk: false,
};

// "narrow" below 900 px, "medium" below 1180 px, else "wide".
export function layoutModeFor(width: number): LayoutMode {
  if (width < 900) return "narrow";
  if (width < 1180) return "medium";
  return "wide";
}

export const useLayoutStore = create<LayoutState>()((set) => ({
  ...initialLayoutState,
  toggleLeftSidebar: () => set((s) => ({ leftSidebarCollapsed: !s.leftSidebarCollapsed })),
  setLeftSidebarCollapsed: (value) => set({ leftSidebarCollapsed: value }),
  toggleRightPanel: () => set((s) => ({ rightPanelOpen: !s.rightPanelOpen })),
  setRightPanelOpen: (value) => set({ rightPanelOpen: value }),
  setRightTab: (tab) => set({ activeRightTab: tab }),
  openAddProjectModal: () => set({ addProjectModalOpen: true }),
  closeAddProjectModal: () => set({ addProjectModalOpen: false }),
  openBusinessUploadModal: () => set({ businessUploadModalOpen: true }),
  closeBusinessUploadModal: () => set({ businessUploadModalOpen: false }),
  openSettings: () => set({ settingsOpen: true }),
  closeSettings: () => set({ settingsOpen: false }),
  setLayoutMode: (mode) => set({ layoutMode: mode }),
  requestStartTalk: () => set({ pendingStartTalk: true }),
  clearPendingStartTalk: () => set({ pendingStartTalk: false }),
}));
