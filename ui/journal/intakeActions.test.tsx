// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle } from "../test/fakeTransport";
import { JournalThumbnails } from "./JournalThumbnails";
import { UndatedDialog } from "./UndatedDialog";
import { intakeFiles, NO_IMAGE_TEXT, pickShots } from "./intakeActions";
import { createJournalStore, JournalStoreProvider } from "./journalState";

const keys = ["direction:5m:0", "analysis:1m:1", "entry:5s:2"];
let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  resetTransport();
});

function png(name: string): File {
  return new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], name, { type: "image/png" });
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("paste and drop intake", () => {
  it("saves the images in order and adds the shots only after every save", async () => {
    const answers = [deferred<string>(), deferred<string>()];
    let n = 0;
    fake.respond = () => answers[n++].promise;
    const store = createJournalStore();
    const done = intakeFiles(store, keys, [png("a.png"), png("Screenshot 2025-03-01 at 9.00.00 AM.png")]);
    await waitFor(() => expect(fake.calls).toHaveLength(1));
    expect(fake.calls[0]).toEqual({ cmd: "save_temp_upload", args: { bytesBase64: "iVBORw==", filename: "a.png" } });
    answers[0].resolve("/up/a.png");
    await waitFor(() => expect(fake.calls).toHaveLength(2));
    expect(fake.calls[1].args.filename).toBe("Screenshot 2025-03-01 at 9.00.00 AM.png");
    expect(store.getState().shots).toEqual({});
    answers[1].resolve("/up/b.png");
    await done;
    expect(store.getState().shots[keys[0]].map((s) => s.path)).toEqual(["/up/a.png"]);
    expect(store.getState().shots[keys[1]][0].capturedAt).toBe("2025-03-01T09:00:00");
    expect(store.getState().undated.map((u) => u.path)).toEqual(["/up/a.png"]);
    expect(store.getState().composing).toBe(true);
  });

  it("adds nothing when a save fails, and names a paste without images", async () => {
    let n = 0;
    fake.respond = () => (n++ === 0 ? "/up/a.png" : Promise.reject(new Error("Blocked: not an image")));
    const store = createJournalStore();
    await intakeFiles(store, keys, [png("a.png"), png("b.png")]);
    expect(store.getState().shots).toEqual({});
    expect(store.getState().error).toBe("Blocked: not an image");
    await intakeFiles(store, keys, [new File(["text"], "notes.txt", { type: "text/plain" })]);
    expect(store.getState().error).toBe(NO_IMAGE_TEXT);
    expect(fake.calls).toHaveLength(2);
  });

  it("picks through the dialog and shows its failure", async () => {
    fake.respond = () => ["/d/1.png", "/d/2.png"];
    const store = createJournalStore();
    await pickShots(store, keys, { target: keys[2] });
    expect(fake.calls[0].args).toEqual({
      options: { multiple: true, directory: false, title: null, filters: [{ name: "Screenshots", extensions: ["png", "jpg", "jpeg", "webp", "gif"] }] },
    });
    expect(store.getState().shots[keys[2]].map((s) => s.originalName)).toEqual(["1.png", "2.png"]);
    fake.respond = () => Promise.reject("dialog closed");
    await pickShots(store, keys);
    expect(store.getState().error).toBe("dialog closed");
  });
});

describe("undated dialog", () => {
  it("applies one time to every queued shot, or asks again without apply-to-all", async () => {
    const store = createJournalStore({ entryDate: "2025-03-07" });
    store.setState({
      shots: { [keys[0]]: [1, 2, 3].map((i) => ({ path: `/p${i}`, originalName: `p${i}.png`, capturedAt: null })) },
      undated: [1, 2, 3].map((i) => ({ path: `/p${i}`, originalName: `p${i}.png`, slotKey: keys[0] })),
      dialogDate: "2025-03-01",
      dialogTime: "09:30",
      applyToAll: false,
    });
    render(
      <JournalStoreProvider store={store}>
        <UndatedDialog />
      </JournalStoreProvider>,
    );
    expect(screen.getByText("When was this screenshot taken?")).toBeTruthy();
    expect(screen.getByTestId("undated-name").textContent).toBe("p1.png · +2 more");
    act(() => screen.getByText("Save time").click());
    expect(screen.getByTestId("undated-name").textContent).toBe("p2.png · +1 more");
    fireEvent.click(screen.getByRole("checkbox"));
    expect(screen.getByText("Apply same date/time to all 2 undated shots")).toBeTruthy();
    act(() => screen.getByText("Save time").click());
    expect(screen.queryByTestId("undated-dialog")).toBeNull();
    expect(store.getState().shots[keys[0]].map((s) => s.capturedAt)).toEqual([
      "2025-03-01T09:30:00",
      "2025-03-01T09:30:00",
      "2025-03-01T09:30:00",
    ]);
  });
});

describe("thumbnails", () => {
  it("drops the reads of a list that was replaced", async () => {
    const first = deferred<string>();
    fake.respond = (call) => (call.args.path === "/old.png" ? first.promise : "data:image/png;base64,TkVX");
    const view = render(<JournalThumbnails paths={["/old.png"]} />);
    await waitFor(() => expect(fake.calls).toHaveLength(1));
    view.rerender(<JournalThumbnails paths={["/new.png", "/gone.png", "/c.png", "/d.png", "/e.png"]} />);
    first.resolve("data:image/png;base64,T0xE");
    await settle(20);
    await waitFor(() => expect(screen.getAllByTestId("journal-thumbnail").length).toBe(4));
    expect(screen.getAllByTestId("journal-thumbnail").map((i) => i.getAttribute("src"))).not.toContain(
      "data:image/png;base64,T0xE",
    );
    expect(fake.calls.map((c) => c.args.path)).toEqual(["/old.png", "/new.png", "/gone.png", "/c.png", "/d.png"]);
  });
});
