// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shellInfo } from "../api/shellInfo";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle } from "../test/fakeTransport";
import type { AppMenuHandlers } from "./appMenu";

let fake: FakeTransport;
beforeEach(() => {
  vi.resetModules();
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => {
  resetTransport();
  shellInfo.nativeWindows = false;
  vi.restoreAllMocks();
});

function handlers(): AppMenuHandlers {
  return {
    onNewConversation: vi.fn(),
    onAddProject: vi.fn(),
    onOpenSettings: vi.fn(),
    onToggleSidebar: vi.fn(),
    onToggleKnowledge: vi.fn(),
    onOpenMemory: vi.fn(),
    onOpenAnalyze: vi.fn(),
    onOpenCompanyKb: vi.fn(),
  };
}

// A fresh module: the installed flag is the page's own.
const load = async () => {
  const mod = await import("./appMenu");
  const transport = await import("../api/transport");
  const shell = await import("../api/shellInfo");
  transport.setTransport(fake);
  shell.shellInfo.nativeWindows = shellInfo.nativeWindows;
  return mod;
};

describe("installAppMenu in the desktop window", () => {
  beforeEach(() => {
    shellInfo.nativeWindows = true;
  });

  it("builds once, and a menu event calls the handlers passed last", async () => {
    fake.respond = ({ cmd }) => (cmd === "plugin:menu|new" ? { rid: 7 } : null);
    const { installAppMenu, MENU_EVENT } = await load();
    const first = handlers();
    const second = handlers();
    installAppMenu(first);
    await settle(20);
    installAppMenu(second);
    await settle(20);
    expect(fake.calls.map((c) => c.cmd)).toEqual(["plugin:menu|new", "plugin:menu|set_as_app_menu"]);
    expect(fake.calls[1].args).toEqual({ rid: 7 });
    const submenus = (fake.calls[0].args.items as Array<{ text: string }>).map((s) => s.text);
    expect(submenus).toEqual(["Quenza", "File", "Edit", "View", "Knowledge", "Window", "Help"]);

    fake.emit(MENU_EVENT, { id: "toggle-sidebar" });
    expect(second.onToggleSidebar).toHaveBeenCalledTimes(1);
    expect(first.onToggleSidebar).not.toHaveBeenCalled();
    fake.emit(MENU_EVENT, { id: "help-about" });
    await settle(20);
    expect(fake.calls.at(-1)).toEqual({
      cmd: "plugin:dialog|message",
      args: { title: "About Quenza", message: "Quenza helps you explore company and project knowledge with AI — Auto Mode or a pinned model.", kind: "info" },
    });
  });

  it("a failed install warns and is tried again on the next call", async () => {
    let fail = true;
    fake.respond = ({ cmd }) => {
      if (cmd === "plugin:menu|set_as_app_menu" && fail) throw new Error("no window");
      return cmd === "plugin:menu|new" ? { rid: 1 } : null;
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { installAppMenu } = await load();
    installAppMenu(handlers());
    await settle(20);
    expect(warn).toHaveBeenCalledWith("Failed to set up app menu:", expect.any(Error));
    fail = false;
    installAppMenu(handlers());
    await settle(20);
    installAppMenu(handlers());
    await settle(20);
    expect(fake.calls.filter((c) => c.cmd === "plugin:menu|set_as_app_menu")).toHaveLength(2);
    expect(fake.subscribedEvents()).toEqual(["quenza://menu"]);
  });
});

describe("installAppMenu in a browser", () => {
  it("tries no native menu and answers the shortcuts from the keyboard", async () => {
    const { installAppMenu } = await load();
    const h = handlers();
    installAppMenu(h);
    installAppMenu(h);
    await settle(20);
    expect(fake.calls).toEqual([]);
    const press = (key: string, shiftKey = false) => document.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey: true, shiftKey, cancelable: true }));
    press("b");
    press("N", true);
    press("2");
    press("k");
    expect(h.onToggleSidebar).toHaveBeenCalledTimes(1);
    expect(h.onAddProject).toHaveBeenCalledTimes(1);
    expect(h.onNewConversation).not.toHaveBeenCalled();
    expect(h.onOpenAnalyze).toHaveBeenCalledTimes(1);
    expect(h.onToggleKnowledge).not.toHaveBeenCalled();
  });
});
