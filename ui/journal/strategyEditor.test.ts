import { describe, expect, it } from "vitest";
import {
  addSamples,
  assistInput,
  canSave,
  defaultEditor,
  defaultSessionWindows,
  priceText,
  sampleLimitText,
  startingPlaybook,
  strategyInput,
  timezoneOptions,
} from "./strategyEditor";

describe("strategy editor", () => {
  it("enables save from 12 characters of rules", () => {
    expect(canSave("  Buy the dip  ", false)).toBe(false);
    expect(canSave("Buy the dip.", false)).toBe(true);
    expect(canSave("Buy the dip.", true)).toBe(false);
  });

  it("normalises slots, windows, trade ways and samples for the save", () => {
    const editor = {
      ...defaultEditor(),
      name: " ",
      slots: [{ role: " ", label: " ", title: " " }],
      sessions: [{ label: "", start: "18:00", end: "", priority: 0 }],
      tradeWays: [{ id: "way-1", name: " ", rules: "" }],
      samples: [
        { id: "s", wayId: "way-1", role: "entry", label: "1m", title: null, path: "/a.png", note: null, visionSummary: null, originalName: null },
        { id: "t", wayId: "way-1", role: "entry", label: "1m", title: null, path: "", note: null, visionSummary: null, originalName: null },
      ],
    };
    const input = strategyInput(editor, { projectId: "p1", domain: "trading", activeId: null }, 1700000000000);
    expect(input.name).toBe("My strategy");
    expect(input.slots).toEqual([{ role: "custom", label: "tf", title: "Slot" }]);
    expect(input.sessions).toEqual(defaultSessionWindows);
    expect(input.tradeWays).toEqual([]);
    expect((input.samples as unknown[]).length).toBe(1);
    expect(input.active).toBe(true);
    expect("id" in input).toBe(false);
    expect(strategyInput(editor, { projectId: "p1", domain: "fitness", activeId: "s1" }).sessions).toEqual([]);
    expect(strategyInput(editor, { projectId: "p1", domain: "fitness", activeId: "s1" }).id).toBe("s1");
    const windows = strategyInput({ ...editor, sessions: [{ label: "", start: "1:00", end: "2:00", priority: 0 }, { label: " ", start: "3:00", end: "4:00", priority: 0 }] }, { projectId: "p1", domain: "trading", activeId: null });
    expect(windows.sessions).toEqual([
      { label: "Primary", start: "1:00", end: "2:00", priority: 1 },
      { label: "Window 2", start: "3:00", end: "4:00", priority: 2 },
    ]);
  });

  it("keeps six samples per trade way and slot", () => {
    const slot = { role: "entry", label: "1m", title: "Entry" };
    const two = addSamples([], { wayId: "w", slot }, ["/a/1.png", "/a/2.png"], 5).samples;
    const picked = addSamples(two, { wayId: "w", slot }, Array.from({ length: 10 }, (_, i) => `/b/${i}.png`), 7);
    expect(picked.samples).toHaveLength(6);
    expect(picked.samples[2]).toMatchObject({ id: "sample-7-0", wayId: "w", role: "entry", label: "1m", originalName: "0.png" });
    expect(addSamples(picked.samples, { wayId: "w", slot }, ["/c.png"]).error).toBe(sampleLimitText);
    expect(sampleLimitText).toBe("Max 6 samples per timeframe for this trading type.");
    expect(addSamples(picked.samples, { wayId: "other", slot }, ["/c.png"]).samples).toHaveLength(7);
  });

  it("builds the assist query and formats prices", () => {
    expect(assistInput({ projectId: "p1", question: " ", scorecard: null, tagsText: "", domain: "trading" })).toEqual({ projectId: "p1", query: "review my setup", domain: "trading", log: true });
    expect(assistInput({ projectId: "p1", question: "", scorecard: null, tagsText: "#eurusd 5m", domain: "trading" }).tags).toEqual(["eurusd", "5m"]);
    expect(priceText(1.08523)).toBe("1.08523");
    expect(priceText(2315.4)).toBe("2315.40");
    expect(priceText(100)).toBe("100.00000");
    expect(priceText(1.1, 0)).toBe("1.10000 (+0.00%)");
    expect(priceText(1.1, -0.5)).toBe("1.10000 (-0.50%)");
  });

  it("offers a stored time zone outside the list and starts playbooks per domain", () => {
    expect(timezoneOptions("Europe/Paris").at(-1)).toEqual({ id: "Europe/Paris", label: "Europe/Paris" });
    expect(timezoneOptions("UTC")).toHaveLength(8);
    const fitness = startingPlaybook("fitness", defaultEditor());
    expect(fitness).toMatchObject({ name: "Fitness playbook", sessions: [], slots: [{ role: "custom", label: "main", title: "Capture" }] });
    expect(startingPlaybook("odd", defaultEditor()).name).toBe("Practice playbook");
  });
});
