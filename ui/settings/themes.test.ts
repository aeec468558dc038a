// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { applyThemeToDocument, normalizeThemeId, THEME_OPTIONS } from "./themes";

describe("themes", () => {
  it("offers the six themes in order, editorial the only light one", () => {
    expect(THEME_OPTIONS.map((t) => t.id)).toEqual(["atelier", "obsidian", "navy", "harbor", "carbon", "editorial"]);
  });

  it.each([
    [" Light ", "editorial"],
    ["gold", "navy"],
    ["QUORVANE", "navy"],
    ["teal", "obsidian"],
    ["sea", "harbor"],
    ["neutral", "carbon"],
    ["warm", "atelier"],
    ["sepia", "atelier"],
    ["", "atelier"],
    [null, "atelier"],
    ["constructor", "atelier"],
  ])("normalizeThemeId(%j) → %s", (value, id) => {
    expect(normalizeThemeId(value)).toBe(id);
  });

  it("switching to editorial and back never leaves both classes", () => {
    const root = document.documentElement;
    root.className = "dark";
    applyThemeToDocument("editorial");
    expect([root.dataset.theme, root.className]).toEqual(["editorial", "light"]);
    applyThemeToDocument("carbon");
    expect([root.dataset.theme, root.className]).toEqual(["carbon", "dark"]);
  });
});
