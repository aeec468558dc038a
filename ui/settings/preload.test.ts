// @vitest-environment jsdom
// The theme preload of the page document, run as the browser runs it.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

const html = readFileSync(join(__dirname, "..", "index.html"), "utf8");
const code = /<script id="theme-preload">([\s\S]*?)<\/script>/.exec(html)![1];
const runPreload = () => new Function(code)();
const root = document.documentElement;

beforeEach(() => {
  root.removeAttribute("data-theme");
  root.className = "";
  localStorage.clear();
});
afterEach(() => vi.restoreAllMocks());

it.each([
  ["served attribute quorvane", "quorvane", null, "navy", "dark"],
  ["served attribute ocean", "ocean", null, "atelier", "dark"],
  ["served attribute dark", "dark", null, "obsidian", "dark"],
  ["served attribute editorial", "editorial", null, "editorial", "light"],
  ["attribute wins over storage", "harbor", "carbon", "harbor", "dark"],
  ["storage only (dev server)", null, "light", "editorial", "light"],
  ["not trimmed", null, " navy", "atelier", "dark"],
  ["nothing stored", null, null, "atelier", "dark"],
])("%s", (_name, attribute, stored, theme, cls) => {
  if (attribute) root.setAttribute("data-theme", attribute);
  if (stored) localStorage.setItem("quenza-theme", stored);
  runPreload();
  expect([root.getAttribute("data-theme"), root.className]).toEqual([theme, cls]);
});

it("falls back to atelier/dark when storage throws", () => {
  vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
    throw new Error("SecurityError");
  });
  root.className = "light";
  runPreload();
  expect([root.getAttribute("data-theme"), root.className]).toEqual(["atelier", "dark"]);
});
