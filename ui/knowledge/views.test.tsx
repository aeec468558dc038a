// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { resetTransport, setTransport } from "../api/transport";
import { initialOrgSessionState, useOrgSessionStore } from "../shared/orgSession";
import type { KbFile, KnowledgeDuplicate } from "./types";
import type { KbSyncStatus } from "../settings";
import { initialLayoutState, useLayoutStore } from "../shared/layoutStore";
import { FakeTransport, settle, type Call } from "../test/fakeTransport";
import { testSession } from "../test/session";
import { AlreadySharedHost } from "./AlreadySharedDialog";
import { CompanyRepoBrowser } from "./CompanyRepoBrowser";
import { askDuplicateChoice } from "./duplicates";
import { defaultNoteTitle, TeamNoteDialog } from "./TeamNoteDialog";

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  useOrgSessionStore.setState({ ...initialOrgSessionState, session: testSession(), hydrated: true });
  useLayoutStore.setState(initialLayoutState);
});
afterEach(() => {
  cleanup();
  resetTransport();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const dup = (name: string): KnowledgeDuplicate => ({ sourcePath: `/in/${name}`, sourceName: name, existingNames: [`${name}`] });

describe("duplicate question", () => {
  it("answers keepBoth at once without an opener or for an empty list", async () => {
    await expect(askDuplicateChoice([dup("a.md")])).resolves.toBe("keepBoth");
    render(<AlreadySharedHost />);
    await expect(askDuplicateChoice([])).resolves.toBe("keepBoth");
    expect(screen.queryByTestId("already-shared-dialog")).toBeNull();
  });

  it("names one file in the title; lists three; the backdrop answers none", async () => {
    render(<AlreadySharedHost />);
    let answer: Promise<unknown> = Promise.resolve();
    act(() => void (answer = askDuplicateChoice([dup("plan.pdf")])));
    expect(screen.getByText("You\u2019ve already shared \u201cplan.pdf\u201d")).toBeTruthy();
    expect(screen.queryByTestId("already-shared-list")).toBeNull();
    act(() => screen.getByText("Keep both").click());
    await expect(answer).resolves.toBe("keepBoth");
    expect(screen.queryByTestId("already-shared-dialog")).toBeNull();

    act(() => void (answer = askDuplicateChoice([dup("a.md"), dup("b.md"), dup("c.md")])));
    expect(screen.getByText("3 of these files were already shared")).toBeTruthy();
    expect(screen.getByTestId("already-shared-list").querySelectorAll("li")).toHaveLength(3);
    expect(screen.getByText("a.md \u2192 a.md")).toBeTruthy();
    const order = [...screen.getByRole("dialog").querySelectorAll("button")].map((b) => b.textContent).slice(1);
    expect(order).toEqual(["Cancel", "Keep both", "Replace existing"]);
    act(() => screen.getByLabelText("Close").click());
    await expect(answer).resolves.toBeNull();
  });

  it("puts the primary button first on narrow windows", () => {
    useLayoutStore.setState({ layoutMode: "narrow" });
    render(<AlreadySharedHost />);
    act(() => void askDuplicateChoice([dup("a.md"), dup("b.md")]));
    const order = [...screen.getByRole("dialog").querySelectorAll("button")].map((b) => b.textContent).slice(1);
    expect(order).toEqual(["Replace existing", "Keep both", "Cancel"]);
    act(() => screen.getByText("Cancel").click());
  });
});

describe("team note", () => {
  it("takes its default title from a heading, cut to 80 code points", () => {
    expect(defaultNoteTitle("", "### Retry policy\nbody")).toBe("Retry policy");
    const long = "a".repeat(79) + "\u{1F600}" + "b".repeat(20);
    expect(Array.from(defaultNoteTitle("", long))).toHaveLength(80);
    expect(defaultNoteTitle("", long).endsWith("\u{1F600}")).toBe(true);
    expect(defaultNoteTitle("  ", "\n#\n")).toBe("Team note");
    expect(defaultNoteTitle(" Given ", "### x")).toBe("Given");
  });

  const dialog = (open = true, onClose = vi.fn(), onPublished = vi.fn()) => (
    <TeamNoteDialog open={open} projectId="p1" initialContent="### Retry policy" onClose={onClose} onPublished={onPublished} />
  );

  it("member wording: order and preselection; empty content sends nothing", () => {
    useOrgSessionStore.setState({ session: testSession({ role: "member" }) });
    render(dialog());
    expect(screen.getByText("Save for the team")).toBeTruthy();
    const types = screen.getAllByRole("radio");
    expect(types.map((t) => t.getAttribute("data-note-type"))).toEqual(["notes", "decisions", "onboarding", "incidents"]);
    expect(types[0].getAttribute("aria-checked")).toBe("true");
    fireEvent.change(screen.getByRole("textbox", { name: "Content" }), { target: { value: "  " } });
    act(() => screen.getByText("Save").click());
    expect(screen.getByTestId("team-note-error").textContent).toBe("Title and content are required.");
    expect(fake.calls).toEqual([]);
  });

  it("admin wording publishes, closes 700 ms later; a failure stays open; reopening resets", async () => {
    vi.useFakeTimers();
    const onClose = vi.fn();
    const onPublished = vi.fn();
    fake.respond = () => ({ message: "Published team decisions note to `x.md` and pushed to origin/main." });
    const view = render(dialog(true, onClose, onPublished));
    expect(screen.getByText("Publish to Team memory")).toBeTruthy();
    expect(screen.getByRole("radio", { checked: true }).getAttribute("data-note-type")).toBe("decisions");
    expect((screen.getByRole("textbox", { name: "Title" }) as HTMLInputElement).value).toBe("Retry policy");
    await act(async () => {
      screen.getByText("Publish").click();
      await settle(10);
    });
    expect(fake.calls.find((c) => c.cmd === "publish_note_to_kb")?.args).toEqual({
      projectId: "p1",
      title: "Retry policy",
      noteType: "decisions",
      content: "### Retry policy",
    });
    expect(onPublished).toHaveBeenCalledWith("Published team decisions note to `x.md` and pushed to origin/main.");
    await act(() => vi.advanceTimersByTimeAsync(699));
    expect(onClose).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(onClose).toHaveBeenCalledTimes(1);

    fake.respond = () => Promise.reject("Note content is empty.");
    fireEvent.change(screen.getByRole("textbox", { name: "Title" }), { target: { value: "Changed" } });
    await act(async () => {
      screen.getByText("Publish").click();
      await settle(10);
    });
    expect(screen.getByTestId("team-note-error").textContent).toBe("Note content is empty.");
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(onClose).toHaveBeenCalledTimes(1);

    view.rerender(dialog(false, onClose, onPublished));
    view.rerender(dialog(true, onClose, onPublished));
    expect((screen.getByRole("textbox", { name: "Title" }) as HTMLInputElement).value).toBe("Retry policy");
    expect(screen.queryByTestId("team-note-error")).toBeNull();
  });
});

describe("company repository browser", () => {
  const kb = (relativePath: string): KbFile => ({ id: relativePath, relativePath, filepath: `/r/${relativePath}`, category: "docs", wordCount: 3, updatedAt: null });
  const status = (fields: Partial<KbSyncStatus> = {}): KbSyncStatus => ({
    repoUrl: "file:///r.git",
    branch: "main",
    localPath: "/r",
    lastSyncedAt: null,
    fileCount: 4,
    lastMessage: "Sync complete.",
    syncing: false,
    ...fields,
  });
  let listed: KbFile[];
  let sync: KbSyncStatus;
  const backEnd = (c: Call) => {
    if (c.cmd === "get_kb_sync_status") return sync;
    if (c.cmd === "list_kb_files") return listed;
    if (c.cmd === "delete_kb_files") return { message: "Deleted 1 file(s) and pushed to origin/main." };
    if (c.cmd === "read_kb_file") return "# text";
    if (c.cmd === "publish_memory_to_kb") return { message: "KB already up to date." };
    return null;
  };
  beforeEach(() => {
    listed = ["a.md", "b.md", "c.md", "d.md"].map(kb);
    sync = status();
    fake.respond = backEnd;
  });
  const mount = async (props: { folderPrefix?: string; projectId?: string } = {}) => {
    const view = render(<CompanyRepoBrowser projectId="p1" {...props} />);
    await act(() => settle(20));
    return view;
  };

  it("keeps only still-listed paths selected after a reload", async () => {
    await mount();
    act(() => screen.getByText("Select all").click());
    expect(screen.getByTestId("company-kb-selected").textContent).toBe("4 selected");
    expect(screen.getByText("Deselect all")).toBeTruthy();
    listed = listed.slice(2);
    await act(async () => {
      screen.getByText("Publish local memory").click();
      await settle(30);
    });
    expect(screen.getByTestId("company-kb-selected").textContent).toBe("2 selected");
  });

  it("asks before deleting one or several paths; declining sends nothing", async () => {
    await mount();
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    act(() => screen.getAllByTitle("Delete from knowledge repo")[0].click());
    expect(confirm).toHaveBeenLastCalledWith('Delete "a.md" from the company knowledge repo? This commits and pushes to Git.');
    act(() => screen.getByText("Select all").click());
    act(() => screen.getByText("Delete (4)").click());
    expect(confirm).toHaveBeenLastCalledWith("Delete 4 files from the company knowledge repo? This commits and pushes to Git.");
    expect(fake.calls.some((c) => c.cmd === "delete_kb_files")).toBe(false);
  });

  it("returns to the list after deleting the open file; a toggle click does not open", async () => {
    await mount();
    act(() => screen.getAllByTitle("Select to delete")[1].click());
    expect(screen.queryByTestId("file-view")).toBeNull();
    await act(async () => {
      screen.getByText("a.md").click();
      await settle(10);
    });
    expect(screen.getByTestId("file-view-text").textContent).toBe("# text");
    vi.spyOn(window, "confirm").mockReturnValue(true);
    await act(async () => {
      screen.getByTitle("Delete from knowledge repo").click();
      await settle(30);
    });
    expect(fake.calls.find((c) => c.cmd === "delete_kb_files")?.args.relativePaths).toEqual(["a.md"]);
    expect(screen.queryByTestId("file-view")).toBeNull();
    expect(screen.getByTestId("company-kb-status").textContent).toBe("Deleted 1 file(s) and pushed to origin/main.");
  });

  it("disables every admin action without a repository", async () => {
    sync = status({ repoUrl: null, fileCount: 0 });
    listed = [kb("a.md")];
    await mount();
    for (const label of ["Sync Now", "Publish local memory", "New team note", "Select all"]) {
      expect((screen.getByText(label).closest("button") as HTMLButtonElement).disabled).toBe(true);
    }
  });

  it("shows a member no admin action, and the read-only line while no status is known", async () => {
    useOrgSessionStore.setState({ session: testSession({ role: "member", membersCanViewCompanyKb: true }) });
    fake.respond = (c) => (c.cmd === "get_kb_sync_status" ? Promise.reject("Command get_kb_sync_status not found") : backEnd(c));
    await mount();
    expect(screen.getByTestId("company-kb-status").textContent).toBe("Read-only for your role");
    for (const label of ["Sync Now", "Select all", "Publish local memory"]) expect(screen.queryByText(label)).toBeNull();
    expect(screen.queryByTitle("Select to delete")).toBeNull();
  });

  it("hints at a wrong folder when the prefix holds nothing but the repository does", async () => {
    listed = [];
    await mount({ folderPrefix: "projects/alpha" });
    expect(fake.calls.find((c) => c.cmd === "list_kb_files")?.args).toEqual({ folderPrefix: "projects/alpha" });
    expect(screen.getByText("No files under `projects/alpha`")).toBeTruthy();
    expect(screen.getByTestId("company-kb-counts").textContent).toBe("4 indexed files \u00b7 Showing `projects/alpha`");
    await act(async () => {
      screen.getByText("Show all repo files (for cleanup)").click();
      await settle(20);
    });
    expect(fake.calls.filter((c) => c.cmd === "list_kb_files").at(-1)?.args).toEqual({ folderPrefix: null });
    expect(screen.getByText("Show only projects/alpha")).toBeTruthy();
  });
});
