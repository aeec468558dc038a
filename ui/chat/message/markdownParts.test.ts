import { describe, expect, it } from "vitest";
import { firstScreenParts, PART_CHARS, splitMarkdownParts } from "./markdownParts";

// Parts of at least 10 characters, so the small cases below split.
const split = (text: string) => splitMarkdownParts(text, undefined, 10);
const parts = (text: string) => split(text).parts;

describe("splitMarkdownParts", () => {
  it.each<[string, string, string[]]>([
    ["paragraphs split at blank lines", "first paragraph\n\nsecond paragraph\n\nthird\n", ["first paragraph\n\n", "second paragraph\n\n", "third\n"]],
    ["not before a last line still growing", "first paragraph\n\n1", ["first paragraph\n\n1"]],
    ["a short block joins the next", "one\n\ntwo words here\n\nlast\n", ["one\n\ntwo words here\n\n", "last\n"]],
    ["never inside fenced code", "```ts\nconst a = 1;\n\nconst b = 2;\n```\n\nafter the code\n", ["```ts\nconst a = 1;\n\nconst b = 2;\n```\n\n", "after the code\n"]],
    ["a longer fence is closed only by as long a one", "````\n```\n\nstill code\n````\n\nprose after it\n", ["````\n```\n\nstill code\n````\n\n", "prose after it\n"]],
    ["an indented continuation stays with its item", "- an item line\n\n  more of the item\n\nprose after\n", ["- an item line\n\n  more of the item\n\n", "prose after\n"]],
    ["a loose list stays one list", "- first item here\n\n- second item here\n\nprose after\n", ["- first item here\n\n- second item here\n\n", "prose after\n"]],
    ["a list after prose may start a part", "some prose here\n\n1. an item\n", ["some prose here\n\n", "1. an item\n"]],
    ["link definitions keep one part", "see [the doc][d] here\n\nmore text here\n\n[d]: https://example.com", ["see [the doc][d] here\n\nmore text here\n\n[d]: https://example.com"]],
    ["footnotes keep one part", "a claim here[^1]\n\nmore text here\n\n[^1]: the source", ["a claim here[^1]\n\nmore text here\n\n[^1]: the source"]],
  ])("%s", (_name, text, want) => {
    expect(parts(text)).toEqual(want);
    expect(parts(text).join("")).toBe(text);
  });

  it("marks the parts with a diagram", () => {
    const text = "intro paragraph\n\n```mermaid\ngraph TD\n```\n\nclosing words\n";
    expect(split(text).mermaid).toEqual([false, true, false]);
  });

  it("while the text grows, gives what a fresh split gives, looking again only at the last part", () => {
    const text = "# Title line\n\n" + Array.from({ length: 40 }, (_, i) => `para ${i} text\n\n- item ${i}\n\n12. item\n\n\`\`\`\ncode ${i}\n\n\`\`\`\n\n`).join("");
    let state = splitMarkdownParts("", undefined, 10);
    for (let end = 1; end <= text.length; end += 7) {
      const prefix = text.slice(0, end);
      const before = state;
      state = splitMarkdownParts(prefix, state, 10);
      expect(state).toEqual(splitMarkdownParts(prefix, undefined, 10));
      // Parts before the last one are the very same strings as before.
      expect(state.parts.slice(0, before.parts.length - 1)).toEqual(before.parts.slice(0, -1));
    }
  });

  it("splits a 5 MB answer into parts of about two thousand characters", () => {
    const block = "## Step\n\nSome prose about the step, long enough to read.\n\n```ts\nconst x = 1;\n```\n\n";
    const text = block.repeat(Math.ceil(5_000_000 / block.length));
    const { parts: all } = splitMarkdownParts(text);
    expect(all.join("")).toBe(text);
    expect(Math.max(...all.map((p) => p.length))).toBeLessThan(PART_CHARS + block.length);
    expect(firstScreenParts(all)).toBeLessThanOrEqual(3);
  });
});
