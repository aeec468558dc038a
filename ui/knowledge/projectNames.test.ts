import { describe, expect, it } from "vitest";
import { businessProjectName, importProjectFor, lastPathPiece } from "./projectNames";

describe("project names", () => {
  it.each([
    ["/home/a/client-docs/", "client-docs"],
    ["C:\\work\\client-docs\\", "client-docs"],
    ["/", ""],
  ])("folder %s → %j", (path, name) => expect(lastPathPiece(path)).toBe(name));

  it.each([
    ["/x/Q3 report.final.xlsx", "Q3 report.final"],
    ["/x/.xlsx", "My business files"],
    ["C:\\up\\notes", "notes"],
  ])("business %s → %s", (path, name) => expect(businessProjectName(path)).toBe(name));

  it("names an import project after the first path; a single folder or file becomes its local path", () => {
    expect(importProjectFor(["/d/client-docs"])).toEqual({ name: "client-docs", localPath: "/d/client-docs" });
    expect(importProjectFor(["/d/notes.MD"])).toEqual({ name: "notes", localPath: null });
    expect(importProjectFor(["/d/a.md", "/d/b.pdf"])).toEqual({ name: "a.md", localPath: null });
    expect(importProjectFor(["/"])).toEqual({ name: "Markdown Knowledge", localPath: "/" });
  });
});
