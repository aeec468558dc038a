// Room for the floating columns: in a compact layout the sidebar floats on
// the left and the knowledge panel on the right, and on a small window the
// two would cover each other. Then only the one opened last stays open.
import { useLayoutStore, type LayoutMode, type LayoutValues } from "../shared/layoutStore";

// The floating widths of the shell's columns, in pixels, for a window width.
export const floatingSidebarWidth = (width: number) => Math.min(280, width * 0.88);
export const floatingPanelWidth = (width: number) => Math.min(380, width * 0.94);

export const columnsFit = (width: number) => floatingSidebarWidth(width) + floatingPanelWidth(width) <= width;

type Columns = Pick<LayoutValues, "leftSidebarCollapsed" | "rightPanelOpen" | "layoutMode">;

// What to close so the columns do not overlap, or null when nothing must:
// the column that was already open gives way to the one just opened; when
// neither was just opened (a resize), the sidebar gives way.
export function makeRoom(previous: Columns, next: Columns, width: number): Partial<LayoutValues> | null {
  if (next.layoutMode === "wide" || next.leftSidebarCollapsed || !next.rightPanelOpen || columnsFit(width)) return null;
  const panelJustOpened = !previous.rightPanelOpen;
  const sidebarJustOpened = previous.leftSidebarCollapsed;
  if (sidebarJustOpened && !panelJustOpened) return { rightPanelOpen: false };
  return { leftSidebarCollapsed: true };
}

// The layout a mode change brings: entering the narrow mode (or starting in
// it) closes both columns, which would otherwise float over the chat.
export function enterMode(previous: LayoutMode | null, mode: LayoutMode): Partial<LayoutValues> | null {
  if (mode !== "narrow" || previous === "narrow") return null;
  return { leftSidebarCollapsed: true, rightPanelOpen: false };
}

// Keeps the columns apart for as long as the result is not called.
export function keepColumnsApart(width: () => number = () => window.innerWidth): () => void {
  return useLayoutStore.subscribe((next, previous) => {
    const change = makeRoom(previous, next, width());
    if (change) useLayoutStore.setState(change);
  });
}
