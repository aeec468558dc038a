import { describe, expect, it } from "vitest";
import { cleanSummary, itemCountText, itemLabel, namesMatch, summaryPreview } from "./topicText";

describe("topic text", () => {
  it("cleans a summary of its marks and import notes", () => {
    expect(cleanSummary("## Plan\n\n**Q3** goals > Imported from PDF. Budget")).toBe("Plan Q3 goals . Budget");
    expect(cleanSummary("use ``run()`` > IMPORTED FROM word\nnext")).toBe("use run() next");
  });

  it("shows the first 72 characters of a long summary, counted in code points", () => {
    const long = "😀".repeat(100);
    expect(summaryPreview(long)).toBe("😀".repeat(72));
    expect(summaryPreview("a".repeat(100))).toHaveLength(72);
  });

  it.each([
    ["notes.txt", "chat_summary", "Chat"],
    ["report.pdf", "document", "PDF"],
    ["scan", "image", "Image"],
    ["plan", "document", "Doc"],
    ["Budget (imported from PDF)", "chat_summary", "Chat"],
    ["Budget (imported from PDF)", "other", "PDF"],
    ["sheet.csv", "document", "Spreadsheet"],
    ["memo", "other", "File"],
  ])("labels %s of kind %s as %s", (title, kind, label) => {
    expect(itemLabel(kind, title)).toBe(label);
  });

  it.each([
    ["q3-plan", "Q3_Plan.md", true],
    ["Plan", "Q3_Plan.md", true],
    ["Roadmap", "Q3_Plan.md", false],
    ["---", "---", false],
    ["", "a.md", false],
  ])("name match %s / %s: %s", (a, b, match) => {
    expect(namesMatch(a, b)).toBe(match);
  });

  it("counts items", () => {
    expect([itemCountText(0), itemCountText(1), itemCountText(2)]).toEqual(["0 items", "1 item", "2 items"]);
  });
});
