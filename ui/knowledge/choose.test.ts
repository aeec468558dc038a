// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { BROWSER_MODE_DIALOGS } from "../api/shell";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle } from "../test/fakeTransport";
import { chooseFiles, walkTakes } from "./choose";

let fake: FakeTransport;

// The back end of browser mode: no dialogs; uploads refused by their content.
function browserBackEnd() {
  let n = 0;
  fake.respond = (call) => {
    if (call.cmd === "plugin:dialog|open") throw BROWSER_MODE_DIALOGS;
    if (call.cmd === "save_temp_upload") {
      const name = call.args.filename as string;
      if (call.args.bytesBase64 === "") throw "Empty upload.";
      if (name.endsWith(".docx")) throw "Blocked: .docx must be a ZIP/Office package (magic-byte mismatch).";
      n += 1;
      return `/run/quenza-uploads/${n}/${name}`;
    }
    return null;
  };
}

// Answers the browser chooser the page opened with these files.
async function pick(files: File[] | null) {
  await settle(5);
  const input = document.querySelector<HTMLInputElement>("[data-testid=browser-file-chooser]");
  expect(input).not.toBeNull();
  if (files === null) {
    input!.dispatchEvent(new Event("cancel"));
    return input!;
  }
  Object.defineProperty(input, "files", { value: files });
  input!.dispatchEvent(new Event("change"));
  return input!;
}

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => resetTransport());

describe("choosing files", () => {
  it("takes the window dialog's paths as they are", async () => {
    fake.respond = (call) => (call.cmd === "plugin:dialog|open" ? ["/home/ann/a.md", "/home/ann/b.pdf"] : null);
    expect(await chooseFiles({ multiple: true })).toEqual({ paths: ["/home/ann/a.md", "/home/ann/b.pdf"], refused: [], uploaded: false });
    fake.respond = (call) => (call.cmd === "plugin:dialog|open" ? "/home/ann/docs" : null);
    expect((await chooseFiles({ directory: true })).paths).toEqual(["/home/ann/docs"]);
    fake.respond = () => {
      throw "The test dialog queue is empty";
    };
    await expect(chooseFiles({ multiple: true })).rejects.toBe("The test dialog queue is empty");
  });

  it("in a browser uploads each chosen file under its own name and names each refused one", async () => {
    browserBackEnd();
    const chosen = chooseFiles({ multiple: true, filters: [{ name: "Knowledge files", extensions: ["md", "pdf", "docx"] }] });
    const input = await pick([
      new File(["# Steps"], "Release Checklist.md"),
      new File([], "empty.pdf"),
      new File(["\x00\x01random"], "field-guide.docx"),
      new File(["%PDF-1.4"], "libtasn1.pdf"),
    ]);
    expect(input.accept).toBe(".md,.pdf,.docx");
    expect(input.multiple).toBe(true);
    expect(await chosen).toEqual({
      paths: ["/run/quenza-uploads/1/Release Checklist.md", "/run/quenza-uploads/2/libtasn1.pdf"],
      refused: [
        { name: "empty.pdf", reason: "Empty upload." },
        { name: "field-guide.docx", reason: "Blocked: .docx must be a ZIP/Office package (magic-byte mismatch)." },
      ],
      uploaded: true,
    });
    expect(document.querySelector("[data-testid=browser-file-chooser]")).toBeNull();
  });

  it("a cancelled browser chooser chooses nothing; a folder keeps what the import's walk would take", async () => {
    browserBackEnd();
    const cancelled = chooseFiles({ multiple: true });
    await pick(null);
    expect(await cancelled).toEqual({ paths: [], refused: [], uploaded: false });

    const folder = chooseFiles({ directory: true });
    const file = (path: string) => {
      const f = new File(["# x"], path.split("/").pop()!);
      Object.defineProperty(f, "webkitRelativePath", { value: path });
      return f;
    };
    const input = await pick([file("docs/a.md"), file("docs/node_modules/b.md"), file("docs/1/2/3/4/deep.md"), file("docs/1/2/3/4/5/deeper.md")]);
    expect(input.hasAttribute("webkitdirectory")).toBe(true);
    expect((await folder).paths).toEqual(["/run/quenza-uploads/1/a.md", "/run/quenza-uploads/2/deep.md"]);
  });

  it("walks a folder like the import", () => {
    for (const [path, taken] of [
      ["docs/a.md", true],
      ["docs/.git/x.md", false],
      ["docs/build/x.md", false],
      ["docs/1/2/3/4/x.md", true],
      ["docs/1/2/3/4/5/6/x.md", false],
    ] as const)
      expect([path, walkTakes(path)]).toEqual([path, taken]);
  });
});
