import { afterEach, describe, expect, it } from "vitest";
import { initialLayoutState, useLayoutStore, type LayoutMode } from "../shared/layoutStore";
import { columnsFit, enterMode, keepColumnsApart, makeRoom } from "./panelRoom";

const cols = (sidebar: boolean, panel: boolean, layoutMode: LayoutMode = "narrow") => ({
  leftSidebarCollapsed: !sidebar,
  rightPanelOpen: panel,
  layoutMode,
});

afterEach(() => useLayoutStore.setState(initialLayoutState));

describe("room for the floating columns", () => {
  it("the columns fit side by side from 660 px", () => {
    expect([500, 659, 660, 800].map(columnsFit)).toEqual([false, false, true, true]);
  });

  it.each([
    ["the panel opened last stays", cols(true, false), cols(true, true), 500, { leftSidebarCollapsed: true }],
    ["the sidebar opened last stays", cols(false, true), cols(true, true), 500, { rightPanelOpen: false }],
    ["a resize with both open closes the sidebar", cols(true, true), cols(true, true), 500, { leftSidebarCollapsed: true }],
    ["both fit at 800 px", cols(false, true), cols(true, true), 800, null],
    ["one open column needs no room", cols(false, false), cols(true, false), 400, null],
    ["docked columns never overlap", cols(false, true, "wide"), cols(true, true, "wide"), 500, null],
  ])("%s", (_name, previous, next, width, want) => {
    expect(makeRoom(previous, next, width)).toEqual(want);
  });

  it("starting narrow or narrowing closes both columns; other changes leave them", () => {
    expect(enterMode(null, "narrow")).toEqual({ leftSidebarCollapsed: true, rightPanelOpen: false });
    expect(enterMode("medium", "narrow")).toEqual({ leftSidebarCollapsed: true, rightPanelOpen: false });
    expect([enterMode("narrow", "narrow"), enterMode(null, "medium"), enterMode("narrow", "wide")]).toEqual([null, null, null]);
  });

  it("while kept apart, opening the sidebar on a small window closes the panel and the other way round", () => {
    useLayoutStore.setState({ layoutMode: "narrow", leftSidebarCollapsed: true, rightPanelOpen: true });
    const stop = keepColumnsApart(() => 500);
    useLayoutStore.getState().toggleLeftSidebar();
    expect([useLayoutStore.getState().leftSidebarCollapsed, useLayoutStore.getState().rightPanelOpen]).toEqual([false, false]);
    useLayoutStore.getState().toggleRightPanel();
    expect([useLayoutStore.getState().leftSidebarCollapsed, useLayoutStore.getState().rightPanelOpen]).toEqual([true, true]);
    stop();
    useLayoutStore.getState().toggleLeftSidebar();
    expect(useLayoutStore.getState().rightPanelOpen).toBe(true);
  });
});
