import { describe, expect, it } from "vitest";
import { relativeTime } from "./time";

describe("relativeTime", () => {
  const now = Date.UTC(2026, 0, 20, 12, 0, 0);
  const ago = (ms: number) => new Date(now - ms).toISOString();
  const S = 1000;
  const M = 60 * S;
  const H = 60 * M;
  const D = 24 * H;
  it.each([
    ["59 s", 59 * S, "just now"],
    ["1 min", M, "1m ago"],
    ["59 min 59 s", 59 * M + 59 * S, "59m ago"],
    ["90 min", 90 * M, "1h ago"],
    ["23 h 59 min", 23 * H + 59 * M, "23h ago"],
    ["6 d 23 h", 6 * D + 23 * H, "6d ago"],
  ])("%s ago", (_n, ms, expected) => {
    expect(relativeTime(ago(ms), now)).toBe(expected);
  });

  it("gives the local date from exactly 7 days", () => {
    expect(relativeTime(ago(7 * D), now)).toBe(new Date(now - 7 * D).toLocaleDateString());
  });
});
