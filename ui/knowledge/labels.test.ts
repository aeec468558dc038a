import { describe, expect, it } from "vitest";
import { knowledgeLabel } from "./labels";

describe("knowledgeLabel", () => {
  it.each([
    ["personal", "My Knowledge"],
    ["school", "School Knowledge"],
    ["smb", "Company Knowledge"],
    ["it", "Company Knowledge"],
    [null, "Company Knowledge"],
  ])("knowledgeLabel(%j)", (kind, expected) => {
    expect(knowledgeLabel(kind)).toBe(expected);
  });
});
