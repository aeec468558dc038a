import { describe, expect, it } from "vitest";
import { addShots, type IntakeState, removeShot, saveUndatedTime, skipUndated } from "./intake";

const keys = ["direction:5m:0", "analysis:1m:1", "entry:5s:2"];
const today = "2025-03-07";

function state(over: Partial<IntakeState> = {}): IntakeState {
  return { shots: {}, entryDate: today, undated: [], dialogDate: "", dialogTime: "", applyToAll: true, ...over };
}

function files(n: number, prefix = "shot") {
  return Array.from({ length: n }, (_, i) => ({ path: `/tmp/${prefix}${i}.png` }));
}

describe("placement", () => {
  it("puts one file per empty box, then fills the last box", () => {
    const out = addShots(state(), keys, files(7).slice(0, 6), { target: null, today, now: "10:00" });
    expect(out.shots[keys[0]].map((s) => s.path)).toEqual(["/tmp/shot0.png"]);
    expect(out.shots[keys[1]].map((s) => s.path)).toEqual(["/tmp/shot1.png"]);
    expect(out.shots[keys[2]].map((s) => s.path)).toEqual(["/tmp/shot2.png", "/tmp/shot3.png", "/tmp/shot4.png", "/tmp/shot5.png"]);
  });
  it("sends a shot aimed at a full box to the first box with room, and drops it when all are full", () => {
    const full = addShots(state(), keys, files(6, "a"), { target: keys[1], today, now: "10:00" });
    expect(full.shots[keys[1]]).toHaveLength(6);
    const moved = addShots(full, keys, [{ path: "/tmp/seventh.png" }], { target: keys[1], today, now: "10:00" });
    expect(moved.shots[keys[0]].map((s) => s.path)).toEqual(["/tmp/seventh.png"]);
    let all = state();
    for (const k of keys) all = addShots(all, keys, files(6, k), { target: k, today, now: "10:00" });
    const dropped = addShots(all, keys, [{ path: "/tmp/extra.png" }], { target: keys[0], today, now: "10:00" });
    expect(Object.values(dropped.shots).flat().some((s) => s.path === "/tmp/extra.png")).toBe(false);
  });
  it("dates the entry from capture times unless it was chosen by hand", () => {
    const named = [{ path: "/tmp/a.png", originalName: "Screenshot 2025-02-28 at 8.00.00 AM.png" }];
    expect(addShots(state(), keys, named, { target: null, today, now: "10:00" }).entryDate).toBe("2025-02-28");
    expect(addShots(state({ entryDate: "2025-01-15" }), keys, named, { target: null, today, now: "10:00" }).entryDate).toBe("2025-01-15");
    expect(addShots(state({ entryDate: "" }), keys, named, { target: null, today, now: "10:00" }).entryDate).toBe("2025-02-28");
  });
  it("queues undated shots and applies one time to all of them", () => {
    const queued = addShots(state(), keys, files(3), { target: null, today, now: "10:15" });
    expect(queued.undated).toHaveLength(3);
    expect(queued.applyToAll).toBe(true);
    expect(queued.dialogTime).toBe("10:15");
    const saved = saveUndatedTime(queued, "2025-03-01T09:00:00", today);
    expect(saved.undated).toHaveLength(0);
    expect(Object.values(saved.shots).flat().every((s) => s.capturedAt === "2025-03-01T09:00:00")).toBe(true);
    expect(saved.entryDate).toBe("2025-03-01");

    const one = saveUndatedTime({ ...queued, applyToAll: false }, "2025-03-01T09:00:00", today);
    expect(one.undated).toHaveLength(2);
    expect(skipUndated(one).undated).toHaveLength(1);
    expect(addShots(state(), keys, files(1), { target: null, today, now: "10:15" }).applyToAll).toBe(false);
  });
  it("takes names from the path and drops an emptied slot", () => {
    const out = addShots(state(), keys, [{ path: "C:\\shots\\win.png" }, { path: "" }], { target: keys[0], today, now: "10:00" });
    expect(out.shots[keys[0]].map((s) => s.originalName)).toEqual(["win.png", "shot.png"]);
    const less = removeShot(removeShot(out.shots, keys[0], "C:\\shots\\win.png"), keys[0], "");
    expect(keys[0] in less).toBe(false);
  });
});
