// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { resetTransport, setTransport } from "../api/transport";
import { initialOrgSessionState, useOrgSessionStore } from "../shared/orgSession";
import { initialLayoutState, useLayoutStore } from "../shared/layoutStore";
import { FakeTransport, settle } from "../test/fakeTransport";
import { testProject, testSession } from "../test/session";
import { AddProjectDialog, newProjectRequest } from "./AddProjectDialog";
import { initialProjectState, useProjectStore } from "../shared/projectStore";

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  useOrgSessionStore.setState({ ...initialOrgSessionState, session: testSession({ orgId: "org-9" }), hydrated: true });
  useLayoutStore.setState({ ...initialLayoutState, addProjectModalOpen: true, rightPanelOpen: false });
  useProjectStore.setState(initialProjectState);
});
afterEach(() => {
  cleanup();
  resetTransport();
});

const type = (label: string, value: string) =>
  fireEvent.change(screen.getByText(label).parentElement!.querySelector("input")!, { target: { value } });

describe("add project", () => {
  it("leaves out empty fields and carries the session's organisation", () => {
    expect(newProjectRequest({ name: "  Docs ", type: "git_local", url: "", localPath: "/d", memoryPath: "", orgId: "o" })).toEqual({
      name: "Docs",
      type: "git_local",
      localPath: "/d",
      orgId: "o",
    });
  });

  it("opens the business upload instead for a business audience and shows nothing", () => {
    useOrgSessionStore.setState({ session: testSession({ audience: "business", segment: "smb" }) });
    const view = render(<AddProjectDialog />);
    expect(view.container.innerHTML).toBe("");
    expect(useLayoutStore.getState()).toMatchObject({ addProjectModalOpen: false, businessUploadModalOpen: true });
  });

  it("keeps the dialog open with the rejection's text, or the fallback", async () => {
    render(<AddProjectDialog />);
    act(() => screen.getByText("Git Remote").click());
    const submit = screen.getByTestId("add-project-submit") as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    type("Project Name", "Handbook");
    type("Repository URL", "https://git.example/handbook.git");
    expect(submit.textContent).toBe(" Add & Analyze");
    fake.respond = () => Promise.reject("org_id is required \u2014 sign in before creating a workspace");
    await act(async () => {
      submit.click();
      await settle(10);
    });
    expect(screen.getByTestId("add-project-error").textContent).toBe("org_id is required \u2014 sign in before creating a workspace");
    expect(fake.calls[0].args.project).toEqual({ name: "Handbook", type: "git_remote", url: "https://git.example/handbook.git", orgId: "org-9" });
    fake.respond = () => Promise.reject(new Error(""));
    await act(async () => {
      submit.click();
      await settle(10);
    });
    expect(screen.getByTestId("add-project-error").textContent).toBe("Failed to add project");
    expect(useLayoutStore.getState().addProjectModalOpen).toBe(true);
  });

  it("skip Analyze: the project goes first, ready and active, the memory tab opens, the folder is imported", async () => {
    useProjectStore.getState().setProjects([testProject("old")]);
    fake.respond = (c) => (c.cmd === "add_project" ? testProject("new") : []);
    render(<AddProjectDialog />);
    act(() => screen.getByText("Local Folder").click());
    type("Project Name", "Docs");
    type("Local Path", "/home/u/docs");
    const submit = screen.getByTestId("add-project-submit");
    expect(submit.textContent).toBe(" Add \u2014 skip Analyze");
    await act(async () => {
      submit.click();
      await settle(10);
    });
    const projects = useProjectStore.getState();
    expect(projects.projects.map((p) => [p.id, p.status])).toEqual([["new", "ready"], ["old", "pending"]]);
    expect(projects.activeProjectId).toBe("new");
    expect(useLayoutStore.getState()).toMatchObject({ addProjectModalOpen: false, rightPanelOpen: true, activeRightTab: "memory" });
    expect(fake.calls.map((c) => c.cmd)).toEqual(["add_project", "update_project_status", "import_knowledge_files"]);
    expect(fake.calls[1].args).toEqual({ id: "new", status: "ready" });
    expect(fake.calls[2].args).toEqual({ projectId: "new", sourcePaths: ["/home/u/docs"], onDuplicate: "keepBoth" });
  });

  it("fills a blank name from the chosen folder and keeps typed values across Back", async () => {
    fake.respond = (c) => (c.cmd === "plugin:dialog|open" ? "/home/u/client-docs/" : null);
    render(<AddProjectDialog />);
    act(() => screen.getByText("Git Remote").click());
    type("Repository URL", "https://git.example/x.git");
    act(() => screen.getByText("Back").click());
    act(() => screen.getByText("Local Folder").click());
    await act(async () => {
      screen.getAllByTitle("Browse for folder")[0].click();
      await settle(10);
    });
    expect(fake.calls[0].args).toMatchObject({ options: { directory: true, title: "Select project folder" } });
    expect((screen.getByText("Project Name").parentElement!.querySelector("input") as HTMLInputElement).value).toBe("client-docs");
    fake.respond = (c) => (c.cmd === "add_project" ? testProject("n") : null);
    await act(async () => {
      screen.getByTestId("add-project-submit").click();
      await settle(10);
    });
    expect(fake.calls.find((c) => c.cmd === "add_project")?.args.project).toEqual({
      name: "client-docs",
      type: "git_local",
      url: "https://git.example/x.git",
      localPath: "/home/u/client-docs/",
      orgId: "org-9",
    });
  });
});
