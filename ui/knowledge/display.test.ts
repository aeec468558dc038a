import { describe, expect, it } from "vitest";
import { categoryIcon, fileDisplayTitle, fileKind, KIND_LOOK, knowledgeFileKind } from "./display";

describe("fileDisplayTitle", () => {
  it.each([
    ["Team_onboarding-notes.md", "Team_onboarding-notes"],
    ["field-guide.docx", "field-guide"],
    ["C:\\docs\\plan.DOCX", "plan"],
    [".md", ".md"],
    ["a/b/Q3 -- report__final.xlsx", "Q3 -- report__final"],
    ["archive.tar.gz", "archive.tar.gz"],
  ])("%s → %s", (name, title) => expect(fileDisplayTitle(name)).toBe(title));
});

describe("fileKind", () => {
  it.each([
    ["shot.WEBP", "Image"],
    ["x.gif", "Image"],
    ["t.csv", "Spreadsheet"],
    ["t.xls", "Spreadsheet"],
    ["Budget 2026.ODS", "Spreadsheet"],
    ["r.pdf", "PDF"],
    ["w.doc", "Word"],
    ["n.markdown", "Note"],
    ["n.txt", "Note"],
    ["bin.zip", "File"],
  ])("%s is %s", (name, kind) => expect(fileKind(name)).toBe(kind));

  it("labels an imported file by the kind of the file it came from", () => {
    const kinds = [
      { filename: "Q3 report.md", sourceName: "Q3 report.pdf" },
      { filename: "costs.md", sourceName: "costs.xlsx" },
      { filename: "desk.md", sourceName: "desk.png" },
      { filename: "notes.md", sourceName: null },
      { filename: "plan.md" },
    ].map(knowledgeFileKind);
    expect(kinds).toEqual(["PDF", "Spreadsheet", "Image", "Note", "Note"]);
  });

  it("gives the five categories their own icon, case-insensitively", () => {
    for (const c of ["API", "architecture", "Code", "docs", "config"]) expect(categoryIcon(c)).not.toBeNull();
    expect(categoryIcon("notes")).toBeNull();
    expect(categoryIcon(null)).toBeNull();
    expect(new Set(Object.values(KIND_LOOK).map((l) => l.icon)).size).toBe(6);
  });
});
