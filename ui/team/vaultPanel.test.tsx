// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { deviceStorage } from "../api/deviceStorage";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport } from "../test/fakeTransport";
import { testSession } from "../test/session";
import { CP_TOKEN_KEY, CP_URL_KEY } from "../shared/controlPlane";
import { initialOrgSessionState, useOrgSessionStore } from "../shared/orgSession";
import { KnowledgeStorage } from "./KnowledgeStorage";
import { VaultPanel } from "./VaultPanel";

let files: Array<Record<string, unknown>>;
let requests: string[];
let mode: string;
let patchAnswer: () => Response;
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

beforeEach(() => {
  setTransport(new FakeTransport());
  deviceStorage.remove(CP_URL_KEY);
  deviceStorage.set(CP_TOKEN_KEY, "tok");
  useOrgSessionStore.setState({ ...initialOrgSessionState, session: testSession() });
  mode = "secured";
  patchAnswer = () => json({ vault: { mode } });
  files = [
    { id: "v 1", filename: "plan.md", byteSize: 2048, sourceLabel: "plan.txt" },
    { id: "v2", filename: "shot.png", byteSize: 100, sourceLabel: "" },
  ];
  requests = [];
  vi.stubGlobal("fetch", async (input: string, init?: RequestInit) => {
    const url = new URL(input);
    const method = init?.method ?? "GET";
    requests.push(`${method} ${url.pathname}`);
    if (url.pathname === "/health") return json({ ok: true });
    if (url.pathname === "/org/vault" && method === "PATCH") {
      const answer = patchAnswer();
      if (answer.ok) mode = (JSON.parse(String(init?.body)) as { mode: string }).mode;
      return answer;
    }
    if (url.pathname === "/org/vault") return json({ vault: { mode } });
    if (url.pathname === "/org/files/status") return json({ configured: true });
    if (url.pathname === "/org/files") return json({ files });
    if (method === "DELETE") {
      files = files.filter((f) => `/org/files/${encodeURIComponent(String(f.id))}` !== url.pathname);
      return json({ ok: true });
    }
    return json({ error: "no route" }, 404);
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  resetTransport();
});

describe("VaultPanel", () => {
  it("lists the vault's files and deletes one without asking", async () => {
    render(<VaultPanel />);
    await screen.findByText("Cloud vault connected. Uploads sync here after indexing.");
    const rows = screen.getAllByTestId("vault-file");
    expect(rows.map((r) => r.textContent)).toEqual(["plan.md2.0 KB · plan.txt", "shot.png0.1 KB"]);
    expect((screen.getByText("Sync current workspace to cloud vault").closest("button") as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fireEvent.click(screen.getAllByTitle("Delete from vault")[0]));
    await waitFor(() => expect(screen.getAllByTestId("vault-file")).toHaveLength(1));
    expect(requests).toContain("DELETE /org/files/v%201");
  });
});

describe("KnowledgeStorage", () => {
  it("lets an admin switch the mode and keeps the last mode when a change fails", async () => {
    mode = "local";
    render(<KnowledgeStorage />);
    const secured = await screen.findByRole("button", { name: /Quenza Secured/ });
    expect(screen.getByRole("button", { name: /My device/ }).getAttribute("aria-pressed")).toBe("true");
    await act(async () => fireEvent.click(secured));
    await waitFor(() => expect(secured.getAttribute("aria-pressed")).toBe("true"));
    patchAnswer = () => json({ error: "Admin role required" }, 403);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /My device/ })));
    expect((await screen.findByTestId("knowledge-storage-error")).textContent).toBe("Admin role required");
    expect(secured.getAttribute("aria-pressed")).toBe("true");
  });

  it("shows a member of a team the mode read-only", async () => {
    mode = "local";
    useOrgSessionStore.setState({ session: testSession({ role: "member" }) });
    render(<KnowledgeStorage />);
    expect((await screen.findByTestId("knowledge-storage")).textContent).toBe(
      "Knowledge storageMy deviceAsk your admin if you need Quenza Secured cloud sync.",
    );
  });
});
