// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, type Call } from "../test/fakeTransport";
import { JournalView } from "./JournalView";

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  resetTransport();
});

function entry(id: string, projectId: string) {
  return {
    id, projectId, domain: "general", title: `Entry ${id}`, notes: "", outcome: "success", tags: [], mediaPaths: [],
    mediaSlots: [], strategyId: null, expiration: "1m", tradeWayId: null, knowledgePath: "", entryDate: "2025-03-07",
    createdAt: "", updatedAt: "",
  };
}

function answer(call: Call, projectId: string) {
  switch (call.cmd) {
    case "list_journal_entries":
      return [entry(`${projectId}-e`, projectId)];
    case "get_journal_stats":
      return { total: 1, success: 1, fail: 0, mixed: 0, skip: 0, unrated: 0, byDomain: [], recentTags: [] };
    case "get_journal_patterns":
      return [];
    case "get_journal_scorecard":
      return null;
    default:
      return null;
  }
}

describe("journal view", () => {
  it("drops a refresh of the previous project that finishes late", async () => {
    const held: Array<{ call: Call; release: () => void }> = [];
    fake.respond = (call) =>
      new Promise((resolve) => {
        const projectId = String(call.args.projectId);
        held.push({ call, release: () => resolve(answer(call, projectId)) });
      });
    const view = render(<JournalView projectId="p1" />);
    await waitFor(() => expect(held).toHaveLength(5));
    view.rerender(<JournalView projectId="p2" />);
    await waitFor(() => expect(held).toHaveLength(10));
    for (const h of held.slice(5)) h.release();
    await waitFor(() => expect(screen.getByTestId("journal-strip")).toBeTruthy());
    for (const h of held.slice(0, 5)) h.release();
    screen.getByText("Log").click();
    await waitFor(() => expect(screen.getAllByTestId("journal-card")).toHaveLength(1));
    expect(screen.getByText("Entry p2-e")).toBeTruthy();
    expect(screen.queryByText("Entry p1-e")).toBeNull();
    expect(fake.calls.slice(0, 5).map((c) => c.cmd)).toEqual([
      "list_journal_entries",
      "get_journal_stats",
      "get_journal_patterns",
      "get_journal_scorecard",
      "get_active_practice_strategy",
    ]);
    expect(fake.calls[0].args).toEqual({ projectId: "p1", domain: null, limit: 40 });
  });

  it.each([
    [{ total: 1, success: 1, fail: 0 }, ["1logged", "1win", "0misses", "100%hit"]],
    [{ total: 4, success: 2, fail: 1 }, ["4logged", "2wins", "1miss", "67%hit"]],
  ])("counts the strip in the singular for one (%o)", async (counts, cells) => {
    fake.respond = (call) =>
      call.cmd === "get_journal_stats"
        ? { ...counts, mixed: 0, skip: 0, unrated: 0, byDomain: [], recentTags: [] }
        : answer(call, "p1");
    render(<JournalView projectId="p1" />);
    const strip = await screen.findByTestId("journal-strip");
    expect(Array.from(strip.children).map((c) => c.textContent)).toEqual(cells);
  });

  it("shows the welcome on an empty journal and the empty insights note", async () => {
    fake.respond = (call) => (["list_journal_entries", "get_journal_patterns", "fetch_market_quotes"].includes(call.cmd) ? [] : null);
    render(<JournalView projectId="p1" />);
    await waitFor(() => expect(screen.getByTestId("journal-welcome")).toBeTruthy());
    screen.getByText("Insights").click();
    await waitFor(() => expect(screen.getByText("Insights grow with you")).toBeTruthy());
  });
});

describe("insights panels", () => {
  it("fetches quotes only while live market is on, and runs and marks the assist", async () => {
    const { useSettingsStore } = await import("../settings");
    useSettingsStore.setState({ liveMarketEnabled: false });
    fake.respond = (call) => {
      if (call.cmd === "fetch_market_quotes") return [{ symbol: "EURUSD=X", display: "EURUSD", price: 1.08523, changePct: 0 }];
      if (call.cmd === "evaluate_playbook_assist")
        return { id: "a1", confidence: "moderate", stance: "aligns_with_history", lean: "up", suggestedExpiration: "1m", summary: "Looks like your setup." };
      if (call.cmd === "update_playbook_assist_outcome") return Promise.reject(new Error("ignored"));
      return ["list_journal_entries", "get_journal_patterns"].includes(call.cmd) ? [] : null;
    };
    render(<JournalView projectId="p1" />);
    screen.getByText("Insights").click();
    await waitFor(() => expect(screen.getByTestId("playbook-assist")).toBeTruthy());
    expect(screen.queryByTestId("live-quotes")).toBeNull();
    expect(fake.calls.some((c) => c.cmd === "fetch_market_quotes")).toBe(false);
    useSettingsStore.setState({ liveMarketEnabled: true });
    await waitFor(() => expect(screen.getByTestId("quote-row").textContent).toBe("EURUSD1.08523 (+0.00%)"));
    expect(fake.calls.find((c) => c.cmd === "fetch_market_quotes")!.args).toEqual({ symbols: ["EURUSD", "XAUUSD", "GBPUSD"] });

    screen.getByText("Run assist").click();
    await waitFor(() => expect(screen.getByTestId("assist-summary").textContent).toBe("Looks like your setup."));
    expect(fake.calls.find((c) => c.cmd === "evaluate_playbook_assist")!.args).toEqual({
      input: { projectId: "p1", query: "review my setup", domain: "general", log: true },
    });
    expect(screen.getByText("aligns with history")).toBeTruthy();
    expect(screen.getByText("lean up")).toBeTruthy();
    screen.getByText("Mark Win").click();
    await waitFor(() => expect(fake.calls.at(-1)).toEqual({ cmd: "update_playbook_assist_outcome", args: { assistId: "a1", outcome: "success" } }));
    expect(screen.queryByTestId("journal-error")).toBeNull();
  });
});
