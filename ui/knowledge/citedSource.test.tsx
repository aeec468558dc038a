// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { resetTransport, setTransport } from "../api/transport";
import type { KnowledgeFile } from "./types";
import type { RagCitation } from "../shared/types";
import { FakeTransport } from "../test/fakeTransport";
import { CitedSource, MISSING_FILE } from "./CitedSource";
import { citedLines, findCitedFile, headingLine } from "./citedSource";

const file = (filename: string, filepath = `/mem/${filename}`): KnowledgeFile => ({
  id: filename,
  projectId: "p1",
  filename,
  filepath,
  category: null,
  wordCount: null,
  updatedAt: "2026-01-01T00:00:00Z",
  addedByUserId: null,
});
const cite = (source: string, sourcePath: string, heading = ""): RagCitation => ({ source, sourcePath, heading, score: 1 });

describe("findCitedFile", () => {
  const files = [file("guide.md"), file("report.md"), file("Plan.md"), file("renamed.md", "/mem/notes.md")];
  it.each([
    ["guide.md", "guide.md"],
    ["report.pdf", "report.md"],
    ["PLAN.docx", "Plan.md"],
    ["notes.md", "renamed.md"],
    ["sub/guide.md", "guide.md"],
    ["missing.md", null],
    ["", null],
  ])("%s is %s", (path, want) => {
    expect(findCitedFile(cite("memory", path), files)?.filename ?? null).toBe(want);
  });
});

describe("headingLine", () => {
  const text = "# Guide\r\nintro\n## Deploys  \nbody\n#Rollback\n### Deploys\n";
  it.each([
    ["Deploys", "## Deploys  "],
    ["  Rollback ", "#Rollback"],
    ["Guide", "# Guide"],
    ["guide.md", null],
    ["body", null],
    ["", null],
  ])("%s", (heading, want) => {
    const at = headingLine(text, heading);
    expect(at ? text.slice(at.start, at.end) : null).toBe(want);
  });
});

describe("citedLines", () => {
  const text = "one\ntwo\r\nthree\nfour";
  it.each([
    [2, 3, "two\r\nthree"],
    [1, 1, "one"],
    [4, 4, "four"],
    [3, 9, "three\nfour"],
    [5, 6, null],
    [0, 2, null],
    [3, 2, null],
    [undefined, undefined, null],
  ])("lines %s to %s", (startLine, endLine, want) => {
    const at = citedLines(text, { startLine, endLine });
    expect(at ? text.slice(at.start, at.end) : null).toBe(want);
  });
});

describe("CitedSource", () => {
  let fake: FakeTransport;
  let back = 0;
  beforeEach(() => {
    fake = new FakeTransport();
    back = 0;
    fake.respond = (call) => {
      if (call.cmd === "list_knowledge_files") return [file("deploys.md"), file("report.md")];
      if (call.cmd === "read_knowledge_file") return `# Report\nintro\n## Nightly deploy\nat two\n(${(call.args as { filepath: string }).filepath})`;
      if (call.cmd === "read_kb_file") return "## Onboarding\nwelcome";
      return null;
    };
    setTransport(fake);
  });
  afterEach(() => {
    cleanup();
    resetTransport();
  });
  const show = (citation: RagCitation) => render(<CitedSource citation={citation} projectId="p1" onBack={() => back++} />);

  it("opens an imported memory file at the cited heading", async () => {
    show(cite("memory", "report.pdf", "Nightly deploy"));
    await waitFor(() => expect(screen.getByTestId("file-view-cited").textContent).toBe("## Nightly deploy"));
    expect(screen.getByTestId("file-view-title").textContent).toBe("report");
    expect(screen.getByTestId("file-view-text").textContent).toContain("(/mem/report.md)");
    expect(fake.calls.map((c) => c.cmd)).toEqual(["list_knowledge_files", "read_knowledge_file"]);
    fireEvent.click(screen.getByLabelText("Back to file list"));
    expect(back).toBe(1);
  });

  it("marks a citation's lines rather than its heading, and a code source shows its numbered lines", async () => {
    show({ ...cite("memory", "report.pdf", "Report"), startLine: 4, endLine: 4 });
    await waitFor(() => expect(screen.getByTestId("file-view-cited").textContent).toBe("at two"));
    expect(screen.getByTestId("file-view-cited").dataset.cited).toBe("lines");
    cleanup();
    show({ ...cite("code", "calc.py", "calc.py :: def mul"), startLine: 7, endLine: 8, excerpt: "def mul(a, b):\n    return a * b" });
    expect(screen.getByTestId("cited-lines-range").textContent).toBe("Lines 7\u20138");
    expect(screen.getByTestId("cited-lines").textContent).toContain("7def mul(a, b):8    return a * b");
  });

  it("reads a company file by its repository path; a file's own name cites its top", async () => {
    show(cite("company_kb", "teams/ops/onboarding.md", "Onboarding"));
    await waitFor(() => expect(screen.getByTestId("file-view-cited").textContent).toBe("## Onboarding"));
    expect(fake.calls.at(-1)).toMatchObject({ cmd: "read_kb_file", args: { relativePath: "teams/ops/onboarding.md" } });
    cleanup();
    show(cite("memory", "deploys.md", "deploys.md"));
    await waitFor(() => expect(screen.getByTestId("file-view-text").textContent).toContain("/mem/deploys.md"));
    expect(screen.queryByTestId("file-view-cited")).toBeNull();
  });

  it("shows code and web sources, and files no longer listed, as their excerpt", async () => {
    show(cite("web", "https://example.test/post", "A post"));
    expect(screen.getByTestId("cited-excerpt-title").textContent).toBe("A post");
    expect(screen.getByTestId("cited-excerpt-path").textContent).toBe("https://example.test/post");
    fireEvent.click(screen.getByText("Open in browser"));
    await waitFor(() => expect(fake.calls.at(-1)).toMatchObject({ cmd: "plugin:shell|open", args: { path: "https://example.test/post" } }));
    cleanup();
    show(cite("code", "src/deploy.ts"));
    expect(screen.getByTestId("cited-excerpt-title").textContent).toBe("src/deploy.ts");
    expect(screen.queryByText("Open in browser")).toBeNull();
    cleanup();
    show(cite("memory", "gone.md", "Gone"));
    await screen.findByText(MISSING_FILE);
    expect(screen.getByTestId("cited-excerpt").dataset.source).toBe("memory");
  });
});
