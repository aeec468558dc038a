// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import { deviceStorage } from "../api/deviceStorage";
import { resetTransport, setTransport } from "../api/transport";
import { initialLayoutState, useLayoutStore } from "../shared/layoutStore";
import { FakeTransport, settle } from "../test/fakeTransport";
import { testProject } from "../test/session";
import { cancelAnalysis, flushAnalysisLogs, logKey, readAnalysisLog, startAnalysis, useAnalysisLog } from "./analysis";
import { AnalysisTab } from "./AnalysisTab";
import { IDLE_FALLBACK_MS, IDLE_TIMEOUT_MS, scheduleIdle, useKnowledgeStatus } from "./knowledgeStatus";
import { initialProjectState, useProjectStore } from "../shared/projectStore";

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  useProjectStore.setState(initialProjectState);
  useLayoutStore.setState(initialLayoutState);
});
afterEach(() => {
  cleanup();
  resetTransport();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const stored = (id: string) => JSON.parse(deviceStorage.get(logKey(id)) ?? "null");

describe("analysis log", () => {
  it.each([
    ["missing", null],
    ["not JSON", "{oops"],
    ["not an array", '{"a":1}'],
  ])("reads %s as empty", (_what, value) => {
    if (value === null) deviceStorage.remove(logKey("p"));
    else deviceStorage.set(logKey("p"), value);
    expect(readAnalysisLog("p")).toEqual([]);
  });

  it("keeps 100 stored lines, shows 101 while running and reads back 100", () => {
    const lines = Array.from({ length: 150 }, (_, i) => `line ${i}`);
    deviceStorage.set(logKey("p"), JSON.stringify(lines));
    expect(readAnalysisLog("p")).toEqual(lines.slice(50));
    const log = useAnalysisLog.getState();
    log.show("p");
    log.append("p", "new");
    expect(useAnalysisLog.getState().lines).toHaveLength(101);
    log.append("other", "not shown");
    flushAnalysisLogs();
    expect(stored("p")).toHaveLength(100);
    expect(stored("p").at(-1)).toBe("new");
    log.show("p");
    expect(useAnalysisLog.getState().lines).toHaveLength(100);
  });
});

describe("idle refresh", () => {
  it("uses the idle callback with a 1.2 s time-out, else a 200 ms timer", () => {
    vi.useFakeTimers();
    const idle = vi.fn((_cb: () => void, _o?: { timeout: number }) => 7);
    vi.stubGlobal("requestIdleCallback", idle);
    vi.stubGlobal("cancelIdleCallback", vi.fn());
    scheduleIdle(() => undefined);
    expect(idle.mock.calls[0][1]).toEqual({ timeout: IDLE_TIMEOUT_MS });
    expect(IDLE_TIMEOUT_MS).toBe(1200);
    vi.unstubAllGlobals();
    const job = vi.fn();
    (window as { requestIdleCallback?: unknown }).requestIdleCallback = undefined;
    scheduleIdle(job);
    vi.advanceTimersByTime(IDLE_FALLBACK_MS - 1);
    expect(job).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(job).toHaveBeenCalledTimes(1);
    expect(IDLE_FALLBACK_MS).toBe(200);
  });

  it("drops a refresh superseded by a project change, and its late answers", async () => {
    vi.useFakeTimers();
    (window as { requestIdleCallback?: unknown }).requestIdleCallback = undefined;
    const answers: Array<() => void> = [];
    fake.respond = (c) =>
      new Promise((resolve) => answers.push(() => resolve(c.cmd === "get_kb_reuse_status" ? { hasDocs: false, message: `reuse ${c.args.projectId}` } : { message: `${c.cmd} ${c.args.projectId}` })));
    function Probe({ id }: { id: string }) {
      const s = useKnowledgeStatus(testProject(id), 0);
      return <div data-testid="probe">{`${s.indexText}|${s.cacheText}|${s.reuse?.message ?? ""}`}</div>;
    }
    const view = render(<Probe id="a" />);
    view.rerender(<Probe id="b" />);
    await act(() => vi.advanceTimersByTimeAsync(IDLE_FALLBACK_MS));
    expect(fake.calls.map((c) => c.args.projectId)).toEqual(["b", "b", "b"]);
    view.rerender(<Probe id="c" />);
    await act(async () => {
      for (const answer of answers) answer();
      await settle(10);
    });
    expect(screen.getByTestId("probe").textContent).toBe("||");
  });
});

describe("start and cancel", () => {
  const project = testProject("p1");
  beforeEach(() => {
    useProjectStore.getState().setProjects([project]);
    useProjectStore.getState().setActiveProject("p1");
  });

  it("leaves the error view when the cancel succeeds after the rejection", async () => {
    let reject!: (reason: unknown) => void;
    let cancelDone!: () => void;
    fake.respond = (c) => {
      if (c.cmd === "analyze_project") return new Promise((_r, rej) => (reject = rej));
      if (c.cmd === "cancel_project_analysis") return new Promise<null>((r) => (cancelDone = () => r(null)));
      return [];
    };
    deviceStorage.set(logKey("p1"), '["old"]');
    const run = startAnalysis(project, { openPanel: true });
    expect(stored("p1")).toEqual([]);
    expect(useProjectStore.getState().analysisProgress.p1.step).toBe("starting");
    expect(useLayoutStore.getState().activeRightTab).toBe("analysis");
    await settle(10);
    const cancel = cancelAnalysis("p1");
    await settle(5);
    reject("Analysis cancelled by user.");
    await run;
    cancelDone();
    await cancel;
    const s = useProjectStore.getState();
    expect(s.projects[0].status).toBe("error");
    expect(s.analysisProgress.p1).toEqual({ step: "error", progress: 0, total: 5, message: "Error: Analysis cancelled by user." });

    render(<AnalysisTab context={{ project: s.projects[0], panelFiles: { files: [], replaceFiles: () => undefined, reload: async () => undefined }, openFile: () => undefined, showMemory: () => undefined }} log={[]} />);
    expect(screen.getByText("Analysis Failed")).toBeTruthy();
    expect(screen.getByText("Retry Analysis")).toBeTruthy();
  });

  it("names the claude CLI when the rejection has no text; done makes the project ready and reloads", async () => {
    fake.respond = (c) => (c.cmd === "analyze_project" ? Promise.reject("") : []);
    await startAnalysis(project);
    expect(useProjectStore.getState().analysisProgress.p1.message).toBe("Error: Analysis failed. Make sure claude CLI is installed and logged in.");

    const reload = vi.fn();
    fake.respond = (c) => {
      if (c.cmd === "analyze_project") fake.emit("analysis-done-p1", {});
      return c.cmd === "list_projects" ? [testProject("p1", { status: "ready", lastAnalyzedAt: "2026-01-01T00:00:00Z" })] : null;
    };
    await startAnalysis(project, { reloadFiles: reload });
    await settle(10);
    expect(reload).toHaveBeenCalledWith("p1");
    expect(useProjectStore.getState().analysisProgress).toEqual({});
    expect(useProjectStore.getState().projects[0].lastAnalyzedAt).toBe("2026-01-01T00:00:00Z");
  });
});

describe("company folder", () => {
  it("saves a blank folder as null and drops it from the project's metadata", async () => {
    const { saveKbFolder } = await import("./DetailsTab");
    useProjectStore.getState().setProjects([testProject("p1", { metadata: { kbFolderPath: "projects/a", isCompanyKb: false } })]);
    await saveKbFolder("p1", "  projects/b ");
    expect(useProjectStore.getState().projects[0].metadata).toEqual({ kbFolderPath: "projects/b", isCompanyKb: false });
    await saveKbFolder("p1", "   ");
    expect(fake.calls.map((c) => c.args)).toEqual([
      { projectId: "p1", kbFolderPath: "projects/b" },
      { projectId: "p1", kbFolderPath: null },
    ]);
    expect(useProjectStore.getState().projects[0].metadata).toEqual({ isCompanyKb: false });
  });
});

describe("log box", () => {
  it("reads top-down in the order the lines came, a heading above its bullets", () => {
    const done = testProject("p1", { status: "ready", lastAnalyzedAt: "2026-01-01T00:00:00Z" });
    const context = { project: done, panelFiles: { files: [], replaceFiles: () => undefined, reload: async () => undefined }, openFile: () => undefined, showMemory: () => undefined };
    render(<AnalysisTab context={context} log={["# Overview", "- one", "- two"]} />);
    const lines = [...screen.getByTestId("previous-log").querySelectorAll(".whitespace-pre-wrap")].map((l) => l.textContent);
    expect(lines).toEqual(["# Overview", "- one", "- two"]);
  });
});
