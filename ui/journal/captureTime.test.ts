import { describe, expect, it } from "vitest";
import { combineDateTime, captureTimeOfDay, formatCaptureTime, parseCaptureTime, todayLocal } from "./captureTime";

describe("parseCaptureTime", () => {
  it.each([
    ["Screenshot 2024-05-01 at 10.30.15 PM.png", "2024-05-01T22:30:15"],
    ["chart_2024-05-01_at_9.05.00_AM.png", "2024-05-01T09:05:00"],
    ["IMG 2024-05-01 14:22.png", "2024-05-01T14:22:00"],
    ["notes 2024-05-01.png", "2024-05-01T12:00:00"],
    ["photo.png", null],
    ["Screenshot 2024-05-01 at 10.30.15\u202FPM.png", "2024-05-01T22:30:15"],
    ["Shot at 10.30 2024-05-01.png", null],
    ["x 2024-05-01 at 10:30:15PM.png", null],
    ["x 2024-05-01 at 10:30PM.png", null],
    ["2024-05-01 10:30pm.png", "2024-05-01T22:30:00"],
    ["x 2024-05-01 at 12:05 am.png", "2024-05-01T00:05:00"],
    ["x 2024-05-01 at 13:00 pm.png", "2024-05-01T13:00:00"],
    ["x 2024-05-01 at 24:00.png", null],
  ])("%s", (name, want) => {
    expect(parseCaptureTime(name)).toBe(want);
  });
});

describe("display form", () => {
  it.each([
    ["2024-05-01T22:30:15", "2024-05-01 · 10:30 PM"],
    ["2024-05-01T00:05:00", "2024-05-01 · 12:05 AM"],
    ["2024-05-01T12:00", "2024-05-01 · 12:00 PM"],
    ["2024-05-01T22:30", "2024-05-01 · 10:30 PM"],
    ["2024-05-01T22:3", ""],
    ["not a capture time", "not a capture time"],
  ])("%s", (value, want) => {
    expect(formatCaptureTime(value)).toBe(want);
  });
  it("shows the time of day alone and combines dates and times", () => {
    expect(captureTimeOfDay("2024-05-01T22:30:15")).toBe("10:30 PM");
    expect(combineDateTime("2024-05-01", " 9:5 ")).toBe("2024-05-01T09:05:00");
    expect(combineDateTime("2024-05-01", "")).toBe("2024-05-01T12:00:00");
    expect(todayLocal(new Date(2025, 2, 7, 23, 59))).toBe("2025-03-07");
  });
});
