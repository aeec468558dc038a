import { afterEach, describe, expect, it, vi } from "vitest";
import type { JournalEntry } from "./types";
import { todayLocal } from "./captureTime";
import {
  defaultTitle,
  defaultTradingSlots,
  entryMetaLine,
  expirationValue,
  hitRateText,
  mediaSlotsInput,
  mediaSummary,
  placeEntryMedia,
  slotsInEffect,
  splitTags,
} from "./journalData";

function entry(over: Partial<JournalEntry>): JournalEntry {
  return {
    id: "e1", projectId: "p1", domain: "trading", title: "T", notes: "", outcome: null, tags: [], mediaPaths: [],
    mediaSlots: [], strategyId: null, expiration: null, tradeWayId: null, knowledgePath: "", entryDate: "2025-03-07",
    createdAt: "", updatedAt: "", ...over,
  };
}

const slot = (label: string) => ({ path: `/m/${label}`, role: "r", label, title: null, originalName: null, capturedAt: null });

describe("journal data", () => {
  afterEach(() => {
    vi.useRealTimers();
  });
  it("writes the hit rate", () => {
    expect(hitRateText({ success: 3, fail: 1 })).toBe("75%");
    expect(hitRateText({ success: 0, fail: 0 })).toBe("—");
    expect(hitRateText(null)).toBe("—");
  });
  it("summarises media", () => {
    expect(mediaSummary(entry({ mediaSlots: [slot("5m"), slot("1m"), slot("1m"), slot("5s")] }))).toBe("5m · 1m×2 · 5s");
    expect(mediaSummary(entry({ mediaPaths: ["/a", "/b", "/c"] }))).toBe("3 shot");
  });
  it("names every tag of an entry on its card", () => {
    expect(entryMetaLine(entry({ tags: ["eurusd", "5m", "london", "breakout"] }))).toBe("2025-03-07 · trading · #eurusd #5m #london #breakout");
  });
  it("splits tags", () => {
    expect(splitTags("#eurusd, 5m  london")).toEqual(["eurusd", "5m", "london"]);
  });
  it("titles by the local time of day", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2025-03-07T22:30:00Z"));
    expect(defaultTitle("trading", new Date(), "en-US", "Asia/Dubai")).toBe("Trading · 2:30 AM");
    expect(defaultTitle("unknown", new Date(), "en-US", "Asia/Dubai")).toBe("Practice · 2:30 AM");
    expect(todayLocal(new Date(), "Asia/Dubai")).toBe("2025-03-08");
  });
  it("sends only the shots of the slots in effect, and places an entry's media back", () => {
    const slots = slotsInEffect(null, "trading", defaultTradingSlots);
    const shots = {
      "direction:5m:0": [
        { path: "/a", originalName: "a.png", capturedAt: null },
        { path: "/b", originalName: "", capturedAt: "2025-03-07T09:00:00" },
      ],
      "custom:shot:0": [{ path: "/photo", originalName: "p.png", capturedAt: null }],
    };
    expect(mediaSlotsInput(slots, shots)).toEqual([
      { path: "/a", role: "direction", label: "5m", title: "Direction · shot 1", originalName: "a.png" },
      { path: "/b", role: "direction", label: "5m", title: "Direction · shot 2", originalName: "b", capturedAt: "2025-03-07T09:00:00" },
    ]);
    expect(mediaSlotsInput(slotsInEffect(null, "fitness", defaultTradingSlots), shots).map((m) => m.path)).toEqual(["/photo"]);
    const legacy = placeEntryMedia(entry({ mediaPaths: ["/x.png", "/y.png"] }), slots);
    expect(Object.keys(legacy)).toEqual(["direction:5m:0"]);
    expect(expirationValue("Custom", " 3m ")).toBe("3m");
    expect(expirationValue("Custom", " ")).toBe("1m");
  });
});
