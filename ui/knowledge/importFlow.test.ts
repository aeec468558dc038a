import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetTransport, setTransport } from "../api/transport";
import type { KnowledgeDuplicate, KnowledgeFile } from "./types";
import { FakeTransport, settle, type Call } from "../test/fakeTransport";
import { testFile, testProject } from "../test/session";
import { answerDuplicateChoice, registerDuplicateOpener } from "./duplicates";
import { NOTHING_CHOSEN } from "./choose";
import { addChosenPaths, importIntoProject, targetProject, type ImportStatus } from "./importFlow";
import { initialProjectState, useProjectStore } from "../shared/projectStore";

let fake: FakeTransport;
let statuses: ImportStatus[];
let shown: Array<[string, KnowledgeFile[]]>;
const cb = () => ({ setStatus: (s: ImportStatus) => statuses.push(s), showFiles: (id: string, f: KnowledgeFile[]) => shown.push([id, f]) });
const last = () => statuses[statuses.length - 1];

// A project's memory as the back end keeps it: the import adds a row per
// supported path, replaces duplicates in place and skips ".bin" files.
function memoryBackEnd(existing: KnowledgeFile[], duplicates: KnowledgeDuplicate[] = []) {
  let rows = [...existing];
  return (call: Call) => {
    switch (call.cmd) {
      case "check_knowledge_duplicates":
        return duplicates;
      case "list_knowledge_files":
        return rows;
      case "import_knowledge_files": {
        const paths = call.args.sourcePaths as string[];
        for (const path of paths) {
          if (path.endsWith(".bin")) continue;
          const dup = duplicates.find((d) => d.sourcePath === path);
          if (dup && call.args.onDuplicate === "replace") continue;
          const name = path.split("/").pop()!;
          const taken = rows.some((r) => r.filename === name);
          rows = [...rows, testFile(`n${rows.length}`, taken ? name.replace(".", "-2.") : name)];
        }
        return rows;
      }
      case "add_project":
        return testProject("new", { name: (call.args.project as { name: string }).name });
      default:
        return null;
    }
  };
}

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  statuses = [];
  shown = [];
  useProjectStore.setState(initialProjectState);
});
afterEach(() => resetTransport());

describe("target project", () => {
  it("takes the first project and makes it active when none is", async () => {
    useProjectStore.getState().setProjects([testProject("a"), testProject("b")]);
    expect((await targetProject(["/x.md"])).id).toBe("a");
    expect(useProjectStore.getState().activeProjectId).toBe("a");
    expect(fake.calls).toEqual([]);
  });

  it.each([
    [["/home/u/client-docs"], { name: "client-docs", type: "git_local", localPath: "/home/u/client-docs" }],
    [["/home/u/notes.md"], { name: "notes", type: "git_local" }],
  ])("with no project %j makes %j", async (paths, request) => {
    fake.respond = memoryBackEnd([]);
    const project = await targetProject(paths);
    expect(fake.calls).toEqual([{ cmd: "add_project", args: { project: request } }]);
    expect(useProjectStore.getState().activeProjectId).toBe(project.id);
    expect(useProjectStore.getState().projects[0].id).toBe("new");
  });

  it("never makes a temporary upload a project's local folder", async () => {
    fake.respond = memoryBackEnd([]);
    await targetProject(["/run/user/1000/quenza-uploads/1797468350741-1/field guide.docx"], true);
    expect(fake.calls).toEqual([{ cmd: "add_project", args: { project: { name: "field guide.docx", type: "git_local" } } }]);
  });
});

describe("import counts", () => {
  const project = testProject("p1");
  beforeEach(() => {
    useProjectStore.getState().setProjects([project]);
    useProjectStore.getState().setActiveProject("p1");
    useProjectStore.getState().setAnalysisProgress("p1", { step: "error", progress: 0, total: 5, message: "x" });
  });

  it("counts only rows that are new, so a skipped file is no import", async () => {
    fake.respond = memoryBackEnd([testFile("e1", "old.md")]);
    await importIntoProject(project, ["/in/skip.bin"], cb());
    expect(last()).toEqual({ kind: "empty", message: "No supported files found in the selection." });
    expect(useProjectStore.getState().projects[0].status).toBe("pending");

    await importIntoProject(project, ["/in/a.md", "/in/b.md", "/in/c.bin"], cb());
    expect(last()).toEqual({ kind: "success", message: "Imported 2 files \u2014 ready to ask." });
    expect(useProjectStore.getState().projects[0].status).toBe("ready");
    expect(useProjectStore.getState().analysisProgress).toEqual({});
    expect(shown.at(-1)![1]).toHaveLength(3);
  });

  it("shows the import's progress and names every refused file, those of the upload first", async () => {
    const backEnd = memoryBackEnd([]);
    const progress: string[] = [];
    fake.respond = (call) => {
      if (call.cmd !== "import_knowledge_files") return backEnd(call);
      const paths = call.args.sourcePaths as string[];
      paths.forEach((path, i) => fake.emit("knowledge-import-progress", { projectId: "p1", current: i + 1, total: paths.length, name: path.split("/").pop() }));
      const rows = backEnd(call);
      // The end event may come after the command's answer.
      setTimeout(() => fake.emit("knowledge-import-done", { projectId: "p1", imported: ["a.md"], refused: [{ name: "c.bin", reason: "Blocked: unsupported file type .bin. Use Excel, CSV, Word, PDF, Markdown, or photos." }] }), 20);
      return rows;
    };
    const setStatus = (s: ImportStatus) => {
      statuses.push(s);
      if (s.kind === "importing") progress.push(s.message);
    };
    await importIntoProject(project, ["/in/a.md", "/in/c.bin"], { setStatus, showFiles: () => undefined }, [{ name: "empty.pdf", reason: "Empty upload." }]);
    expect(progress).toEqual(["Checking your files\u2026", "Importing\u2026", "Importing 1 of 2 \u2014 a.md", "Importing 2 of 2 \u2014 c.bin"]);
    expect(last()).toEqual({
      kind: "success",
      message: "Imported 1 file \u2014 ready to ask.",
      refused: [
        { name: "empty.pdf", reason: "Empty upload." },
        { name: "c.bin", reason: "Blocked: unsupported file type .bin. Use Excel, CSV, Word, PDF, Markdown, or photos." },
      ],
    });
    expect(fake.listening()).toEqual([]);
  });

  it("names the files refused on their way in when none is left to import", async () => {
    fake.respond = memoryBackEnd([]);
    const refused = [{ name: "empty.pdf", reason: "Empty upload." }];
    await addChosenPaths(async () => ({ paths: [], refused, uploaded: true }), "Could not open the file picker.", cb());
    expect(statuses).toEqual([{ kind: "empty", message: "No supported files found in the selection.", refused }]);
    expect(fake.calls).toEqual([]);
  });

  it("counts a kept-both copy as new and reports a replace by the duplicates", async () => {
    const dup = { sourcePath: "/in/old.md", sourceName: "old.md", existingNames: ["old.md"] };
    const asked: KnowledgeDuplicate[][] = [];
    const unregister = registerDuplicateOpener((list) => {
      if (list.length) asked.push(list);
    });
    fake.respond = memoryBackEnd([testFile("e1", "old.md")], [dup]);
    const keep = importIntoProject(project, ["/in/old.md"], cb());
    await settle(20);
    expect(asked).toEqual([[dup]]);
    answerDuplicateChoice("keepBoth");
    await keep;
    expect(last().message).toBe("Imported 1 file \u2014 ready to ask.");

    const replace = importIntoProject(project, ["/in/old.md"], cb());
    await settle(20);
    answerDuplicateChoice("replace");
    await replace;
    expect(last().message).toBe("Updated 1 existing file \u2014 ready to ask.");

    const cancel = importIntoProject(project, ["/in/old.md"], cb());
    await settle(20);
    const before = fake.calls.length;
    answerDuplicateChoice("cancel");
    await cancel;
    expect(last()).toEqual({ kind: "idle", message: "" });
    expect(fake.calls.slice(before)).toEqual([]);
    unregister();
  });

  it("shows a failure's text, else the fallback; a list for another project is not shown", async () => {
    fake.respond = (c) => {
      if (c.cmd === "check_knowledge_duplicates") throw "Project not found";
      return null;
    };
    await importIntoProject(project, ["/a.md"], cb());
    expect(last()).toEqual({ kind: "error", message: "Project not found" });
    fake.respond = (c) => {
      if (c.cmd === "import_knowledge_files") throw new Error("");
      return [];
    };
    await importIntoProject(project, ["/a.md"], cb());
    expect(last()).toEqual({ kind: "error", message: "Import failed. Please try again." });

    fake.respond = memoryBackEnd([]);
    useProjectStore.getState().setActiveProject(null);
    await importIntoProject(project, ["/a.md"], cb());
    expect(shown).toEqual([]);
  });

  it("ends silently when nothing was chosen, and names the picker when it fails", async () => {
    await addChosenPaths(async () => NOTHING_CHOSEN, "Could not open the file picker.", cb());
    expect(statuses).toEqual([]);
    await addChosenPaths(async () => Promise.reject({}), "Could not open the folder picker.", cb());
    expect(statuses).toEqual([{ kind: "error", message: "Could not open the folder picker." }]);
  });
});
