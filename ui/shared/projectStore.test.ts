import { beforeEach, describe, expect, it } from "vitest";
import { initialProjectState, useProjectStore } from "./projectStore";
import type { Project } from "./types";

const project = (id: string, metadata?: Project["metadata"]): Project => ({
  id,
  name: id,
  type: "kb",
  url: null,
  localPath: null,
  memoryPath: null,
  status: "ready",
  lastAnalyzedAt: null,
  createdAt: "t",
  metadata,
  orgId: "o",
});

describe("projectStore", () => {
  beforeEach(() => useProjectStore.setState(initialProjectState));

  it("keeps its own copy of each project's metadata and puts new projects in front", () => {
    const meta = { isCompanyKb: true };
    useProjectStore.getState().setProjects([project("a", meta), project("b")]);
    meta.isCompanyKb = false;
    const s = useProjectStore.getState();
    expect(s.projects[0].metadata).toEqual({ isCompanyKb: true });
    expect("metadata" in s.projects[1]).toBe(false);
    s.addProject(project("c"));
    expect(useProjectStore.getState().projects.map((p) => p.id)).toEqual(["c", "a", "b"]);
  });

  it("merges fields into a known project only", () => {
    const s = useProjectStore.getState();
    s.setProjects([project("a")]);
    const before = useProjectStore.getState().projects;
    s.updateProject("zz", { status: "error" });
    expect(useProjectStore.getState().projects).toBe(before);
    s.updateProject("a", { status: "analyzing" });
    expect(useProjectStore.getState().projects[0].status).toBe("analyzing");
  });

  it("keeps and clears analysis progress per project", () => {
    const s = useProjectStore.getState();
    s.setAnalysisProgress("a", { step: "scanning", progress: 1, total: 5, message: "m" });
    s.setAnalysisProgress("b", { step: "reading", progress: 2, total: 5, message: "m" });
    s.clearAnalysisProgress("a");
    expect(Object.keys(useProjectStore.getState().analysisProgress)).toEqual(["b"]);
  });
});
