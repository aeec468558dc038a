import { bench, describe } from "vitest";
import { repairMermaidSource } from "./mermaidRepair";

// A model-sized flowchart: dotted names, punctuated labels, subgraphs.
const lines = ["flowchart TD"];
for (let i = 0; i < 500; i++) {
  if (i % 50 === 0) lines.push(`  subgraph svc${i}.group`);
  else if (i % 50 === 49) lines.push("  end");
  else if (i % 3 === 0) lines.push(`  api.gateway${i}[GET /v1/items/${i} (list)] --> svc.orders${i}`);
  else if (i % 3 === 1) lines.push(`  svc.orders${i} -->|"calls x.y"| db.main${i}{Store ${i}}`);
  else lines.push(`  worker${i}("poll queue") --> end`);
}
const source = lines.join("\n");

describe("repairMermaidSource", () => {
  bench("500-line flowchart", () => {
    repairMermaidSource(source);
  });
});
