// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Composer } from "./Composer";
import { shellInfo } from "../api/shellInfo";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle, type Call } from "../test/fakeTransport";

let fake: FakeTransport;
let dialogAnswers: unknown[];
let uploads: Array<{ filename: string; bytesBase64: string }>;
let failUpload: string | null;

beforeEach(() => {
  fake = new FakeTransport();
  dialogAnswers = [];
  uploads = [];
  failUpload = null;
  fake.respond = (call: Call) => {
    if (call.cmd === "plugin:dialog|open") return dialogAnswers.shift() ?? null;
    if (call.cmd === "save_temp_upload") {
      const args = call.args as { filename: string; bytesBase64: string };
      if (failUpload && args.filename === failUpload) throw "Upload too large";
      uploads.push(args);
      return `/tmp/quenza-uploads/${uploads.length}-${args.filename}`;
    }
    return null;
  };
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  resetTransport();
  vi.restoreAllMocks();
});

const input = () => screen.getByTestId("composer-input") as HTMLTextAreaElement;
const chips = () => screen.queryAllByTestId("path-chip").map((c) => c.getAttribute("title"));
const type = (text: string) => fireEvent.change(input(), { target: { value: text } });
const enter = (shiftKey = false) => fireEvent.keyDown(input(), { key: "Enter", shiftKey });

async function pick(paths: string[] | null) {
  dialogAnswers.push(paths);
  fireEvent.click(screen.getByLabelText("Attach files"));
  await act(() => settle(10));
}

async function drop(paths: string[]) {
  await act(async () => {
    fake.emit("quenza://drag-enter", { paths, position: { x: 1, y: 1 } });
    fake.emit("quenza://drag-drop", { paths, position: { x: 1, y: 1 } });
    await settle();
  });
}

function pngItem(name: string, type = "image/png") {
  const file = new File([new Uint8Array([137, 80, 78, 71])], name, { type });
  return { kind: "file", type, getAsFile: () => file };
}

async function paste(items: unknown[]) {
  const event = new Event("paste", { bubbles: true, cancelable: true });
  Object.defineProperty(event, "clipboardData", { value: { items, types: [] } });
  await act(async () => {
    input().dispatchEvent(event);
    await settle(20);
  });
  return event;
}

describe("Composer", () => {
  it("feeds collected paths with or without a note, never sending them as a prompt", async () => {
    const onSend = vi.fn();
    const onFeedFiles = vi.fn();
    render(<Composer onSend={onSend} onFeedFiles={onFeedFiles} placeholder="Ask" />);
    await pick(["/docs/a.md", "/docs/b.pdf"]);
    expect(screen.getByTestId("composer-send").title).toBe("Feed into knowledge");
    enter();
    expect(onFeedFiles).toHaveBeenLastCalledWith(["/docs/a.md", "/docs/b.pdf"], undefined);
    expect(chips()).toEqual([]);
    expect(screen.getByTestId("composer-send").title).toBe("Send message");

    await pick(["/docs/a.md"]);
    type("  see these ");
    enter();
    expect(onFeedFiles).toHaveBeenLastCalledWith(["/docs/a.md"], "see these");
    expect(onSend).not.toHaveBeenCalled();
    expect(input().value).toBe("");

    type("  hello  ");
    enter();
    expect(onSend).toHaveBeenCalledWith("hello");
  });

  it("sends the dialog its options and collects each path once, a drop even while disabled", async () => {
    const { rerender } = render(<Composer onSend={() => {}} onFeedFiles={() => {}} allowImages placeholder="Ask" />);
    await pick(["/docs/a.md"]);
    await pick(["/docs/a.md", "/docs/c.png"]);
    await pick(null);
    expect(fake.calls.find((c) => c.cmd === "plugin:dialog|open")!.args).toEqual({
      options: {
        multiple: true,
        directory: false,
        title: null,
        filters: [{ name: "Knowledge files & photos", extensions: ["md", "markdown", "pdf", "jpg", "jpeg", "png", "webp", "gif"] }],
      },
    });
    await drop(["/docs/a.md", "/docs/folder"]);
    expect(chips()).toEqual(["/docs/a.md", "/docs/c.png", "/docs/folder"]);

    rerender(<Composer onSend={() => {}} onFeedFiles={() => {}} disabled placeholder="Ask" />);
    await drop(["C:\\notes\\x.md"]);
    expect(chips()).toEqual(["/docs/a.md", "/docs/c.png", "/docs/folder", "C:\\notes\\x.md"]);
    expect(screen.getAllByTestId("path-chip")[3].textContent).toBe("x.md");
    expect((screen.getByLabelText("Attach files") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId("composer-send") as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(screen.getAllByTitle("Remove")[0]);
    expect(chips()).toEqual(["/docs/c.png", "/docs/folder", "C:\\notes\\x.md"]);
  });

  it("shows the drag overlay between enter and leave", async () => {
    render(<Composer onSend={() => {}} onFeedFiles={() => {}} placeholder="Ask" />);
    await act(async () => {
      await settle();
      fake.emit("quenza://drag-over", { paths: ["/a.md"], position: { x: 0, y: 0 } });
    });
    expect(screen.getByTestId("composer-drop-overlay").textContent).toBe("Drop markdown, PDF, or folders to feed knowledge");
    await act(async () => fake.emit("quenza://drag-leave", {}));
    expect(screen.queryByTestId("composer-drop-overlay")).toBeNull();
  });

  it("stores pasted images before adding any path; one failure adds none; text pastes normally", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<Composer onSend={() => {}} onFeedFiles={() => {}} allowImages placeholder="Ask" />);
    const first = await paste([pngItem(""), pngItem("image.bin")]);
    expect(first.defaultPrevented).toBe(true);
    await waitFor(() => expect(chips()).toHaveLength(2));
    expect(uploads.map((u) => u.filename)).toEqual(["screenshot-paste.png", "screenshot-paste.png"]);
    expect(uploads[0].bytesBase64).toBe("iVBORw==");
    expect(chips()).toEqual(["/tmp/quenza-uploads/1-screenshot-paste.png", "/tmp/quenza-uploads/2-screenshot-paste.png"]);

    await paste([pngItem("diagram.PNG"), pngItem("", "image/jpeg")]);
    await waitFor(() => expect(chips()).toHaveLength(4));
    expect(uploads.slice(2).map((u) => u.filename)).toEqual(["diagram.PNG", "screenshot-paste.jpg"]);
    expect(chips()).toHaveLength(4);

    failUpload = "bad.gif";
    await paste([pngItem("ok.webp", "image/webp"), pngItem("bad.gif", "image/gif")]);
    await waitFor(() => expect(error).toHaveBeenCalledWith("Paste image failed:", "Upload too large"));
    expect(chips()).toHaveLength(4);

    const text = await paste([{ kind: "string", type: "text/plain", getAsFile: () => null }]);
    expect(text.defaultPrevented).toBe(false);
  });

  it("in a plain browser tab uploads dropped files and collects their paths; the native window's drops count alone", async () => {
    const fileDrop = async () => {
      const event = new Event("drop", { bubbles: true, cancelable: true });
      const file = new File([new Uint8Array([37, 80, 68, 70])], "brief.pdf", { type: "application/pdf" });
      Object.defineProperty(event, "dataTransfer", { value: { types: ["Files"], files: [file] } });
      await act(async () => {
        window.dispatchEvent(event);
        await settle(20);
      });
      return event;
    };
    const view = render(<Composer onSend={() => {}} onFeedFiles={() => {}} placeholder="Ask" />);
    expect((await fileDrop()).defaultPrevented).toBe(true);
    await waitFor(() => expect(chips()).toEqual(["/tmp/quenza-uploads/1-brief.pdf"]));
    expect(uploads).toEqual([{ filename: "brief.pdf", bytesBase64: "JVBERg==" }]);
    view.unmount();

    shellInfo.nativeWindows = true;
    try {
      render(<Composer onSend={() => {}} onFeedFiles={() => {}} placeholder="Ask" />);
      expect((await fileDrop()).defaultPrevented).toBe(false);
      expect(uploads).toHaveLength(1);
      await drop(["/docs/a.md"]);
      expect(chips()).toEqual(["/docs/a.md"]);
    } finally {
      shellInfo.nativeWindows = false;
    }
  });

  it("without onFeedFiles offers no attachments, ignores drops and pastes images normally", async () => {
    render(<Composer onSend={() => {}} allowImages placeholder="Ask" />);
    expect(screen.queryByLabelText("Attach files")).toBeNull();
    expect(screen.queryByLabelText("Attach folder")).toBeNull();
    await act(() => settle());
    expect(fake.subscribedEvents()).toEqual([]);
    const event = await paste([pngItem("")]);
    expect(event.defaultPrevented).toBe(false);
    expect(uploads).toEqual([]);
  });

  it("adds a line on Shift+Enter and does nothing on an empty or disabled submit", () => {
    const onSend = vi.fn();
    const { rerender } = render(<Composer onSend={onSend} placeholder="Ask" />);
    type("line one");
    const shift = fireEvent.keyDown(input(), { key: "Enter", shiftKey: true });
    expect(shift).toBe(true);
    expect(onSend).not.toHaveBeenCalled();
    type("   ");
    enter();
    expect(onSend).not.toHaveBeenCalled();
    expect((screen.getByTestId("composer-send") as HTMLButtonElement).disabled).toBe(true);
    rerender(<Composer onSend={onSend} disabled placeholder="Ask" />);
    type("hi");
    enter();
    expect(onSend).not.toHaveBeenCalled();
  });

  it("logs a failing dialog and keeps the collected paths", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<Composer onSend={() => {}} onFeedFiles={() => {}} placeholder="Ask" />);
    await pick(["/a.md"]);
    fake.respond = () => {
      throw "dialog failed";
    };
    fireEvent.click(screen.getByLabelText("Attach folder"));
    await act(() => settle(10));
    expect(error).toHaveBeenCalledWith("Folder attach failed:", "dialog failed");
    expect(chips()).toEqual(["/a.md"]);
  });
});
