// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Root } from "./Root";
import { deviceStorage } from "../api/deviceStorage";
import { shellInfo } from "../api/shellInfo";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport } from "../test/fakeTransport";
import { initialOrgSessionState, SESSION_KEY, useOrgSessionStore } from "../shared/orgSession";
import { initialLayoutState, useLayoutStore } from "../shared/layoutStore";
import { initialProjectState, useProjectStore } from "../shared/projectStore";
import { resetDatabaseLoad } from "./startup";

let fake: FakeTransport;
const session = { orgId: "o", orgName: "Hill", role: "teacher", segment: "school", audience: "business", userId: "u", userName: "T", userEmail: "t@h", branding: { productName: "Quenza", companyName: "Hill", assistantIntro: "x" }, membersCanViewCompanyKb: false };

function setWidth(width: number) {
  Object.defineProperty(window, "innerWidth", { configurable: true, value: width });
  window.dispatchEvent(new Event("resize"));
}

beforeEach(async () => {
  fake = new FakeTransport();
  fake.respond = ({ cmd }) => (cmd === "list_projects" || cmd === "list_conversations" ? [] : null);
  setTransport(fake);
  deviceStorage.remove(SESSION_KEY);
  await deviceStorage.written();
  fake.calls = [];
  resetDatabaseLoad();
  useOrgSessionStore.setState(initialOrgSessionState);
  useLayoutStore.setState(initialLayoutState);
  useProjectStore.setState(initialProjectState);
  shellInfo.label = "main";
  setWidth(1440);
});
afterEach(() => {
  cleanup();
  resetTransport();
  shellInfo.label = "main";
});

describe("root view", () => {
  it("the talk window shows only the orb and restores no session", () => {
    shellInfo.label = "talk-orb";
    render(<Root />);
    expect(screen.getByTestId("talk-orb-view")).toBeTruthy();
    expect(useOrgSessionStore.getState().hydrated).toBe(false);
    expect(fake.calls).toEqual([]);
  });

  it("shows the sign-in screen without a stored session", async () => {
    render(<Root />);
    expect(await screen.findByTestId("sign-in")).toBeTruthy();
    expect(screen.queryByTestId("app-shell")).toBeNull();
  });

  it("a 1000 px window floats the sidebar over a dimming layer that closes both panels", async () => {
    deviceStorage.set(SESSION_KEY, JSON.stringify(session));
    setWidth(1000);
    render(<Root />);
    const shell = await screen.findByTestId("app-shell");
    expect(shell.dataset.layoutMode).toBe("medium");
    expect(screen.getByTestId("sidebar").dataset.open).toBe("true");
    expect(screen.getByTestId("header-subtitle").textContent).toBe("Hill");
    fireEvent.click(screen.getByLabelText("Close panels"));
    expect([useLayoutStore.getState().leftSidebarCollapsed, useLayoutStore.getState().rightPanelOpen]).toEqual([true, false]);
    expect(screen.queryByLabelText("Close panels")).toBeNull();
  });

  it("narrowing collapses the sidebar and closes the knowledge panel once; widening does not expand the sidebar", async () => {
    deviceStorage.set(SESSION_KEY, JSON.stringify(session));
    render(<Root />);
    await screen.findByTestId("app-shell");
    act(() => setWidth(850));
    expect([useLayoutStore.getState().leftSidebarCollapsed, useLayoutStore.getState().rightPanelOpen]).toEqual([true, false]);
    act(() => useLayoutStore.getState().setLeftSidebarCollapsed(false));
    act(() => setWidth(860));
    expect(useLayoutStore.getState().leftSidebarCollapsed).toBe(false);
    act(() => setWidth(1000));
    act(() => useLayoutStore.getState().setLeftSidebarCollapsed(true));
    act(() => setWidth(1300));
    expect([useLayoutStore.getState().leftSidebarCollapsed, useLayoutStore.getState().layoutMode]).toEqual([true, "wide"]);
  });

  it("the More menu offers the themes, the admin console for a teacher, and Sign out", async () => {
    deviceStorage.set(SESSION_KEY, JSON.stringify(session));
    render(<Root />);
    await screen.findByTestId("app-shell");
    fireEvent.click(screen.getByTitle("More"));
    const menu = screen.getByTestId("more-menu");
    expect([...menu.querySelectorAll("[data-theme-id]")].map((b) => b.textContent)).toEqual([
      "Atelier", "Obsidian", "Navy Gold", "Harbor", "Carbon", "Editorial",
    ]);
    fireEvent.click(screen.getByText("Editorial"));
    expect(document.documentElement.className).toBe("light");
    expect(screen.getByTestId("more-menu")).toBeTruthy();
    expect(screen.getByText("Admin console")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Sign out")));
    expect(await screen.findByTestId("sign-in")).toBeTruthy();
  });
});
