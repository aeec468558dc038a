import { describe, expect, it } from "vitest";
import { normalizeMermaidSource, quoteLabel, repairMermaidSource, safeNodeId } from "./mermaidRepair";

describe("safeNodeId", () => {
  it.each([
    ["9lives", "n_9lives"],
    ["__", "node"],
    ["", "node"],
    ["end", "endNode"],
    ["api.gateway", "api_gateway"],
    ["_a..b_", "a_b"],
    ["orders.api.client()", "orders_api_client"],
  ])("%j → %j", (name, id) => expect(safeNodeId(name)).toBe(id));
});

describe("quoteLabel", () => {
  it("swaps double quotes and angle brackets", () => expect(quoteLabel('say "hi" <b>')).toBe(`"say 'hi' (b)"`));
});

describe("normalizeMermaidSource", () => {
  it.each([
    ["\uFEFF```mermaid\r\ngraph TD\r\nA-->B\r\n```\r\n", "graph TD\nA-->B"],
    ["```MERMAID graph TD\nA-->B```", "graph TD\nA-->B"],
    ["```\ngraph TD\n```", "graph TD"],
    ["graph TD\nA[\u201Cx\u201D] --> B[\u2018y\u2019]", "graph TD\nA[\"x\"] --> B['y']"],
    ["  \n ", ""],
  ])("%j", (input, want) => expect(normalizeMermaidSource(input)).toBe(want));
});

describe("repairMermaidSource", () => {
  const flow = (body: string) => repairMermaidSource(`flowchart TD\n${body}`).split("\n").slice(1).join("\n");
  it.each([
    ["api.gateway --> svc.orders", 'api_gateway["api.gateway"] --> svc_orders["svc.orders"]'],
    ["A --> end", 'A --> endNode["end"]'],
    ["  end", "  end"],
    ["A[GET /v1/items]", 'A["GET /v1/items"]'],
    ["A[Plain] --> B(load data)", 'A[Plain] --> B("load data")'],
    ['A["x.y z"] --> B["svc.a"]', 'A["x.y z"] --> B["svc.a"]'],
    ['api.gw["Gateway"] --> B', 'api_gw["Gateway"] --> B'],
    ["orders.api[Orders] --> db.main{Store}", "orders_api[Orders] --> db_main{Store}"],
    ["a.b ==> c.d;", 'a_b["a.b"] ==> c_d["c.d"];'],
    ["client.call() --> B", 'client_call["client.call()"] --> B'],
    ["A -->|uses svc.x| B", "A -->|uses svc.x| B"],
    ["end[Done] --> A", "endNode[Done] --> A"],
    ["backend --> frontend", "backend --> frontend"],
    ["subgraph billing.core", 'subgraph billing_core ["billing.core"]'],
    ["subgraph Billing", "subgraph Billing"],
    ["subgraph a.b and c", "subgraph a.b and c"],
    ["%% svc.a --> svc.b", "%% svc.a --> svc.b"],
    ["classDef x.y fill:#fff", "classDef x.y fill:#fff"],
    ["direction LR", "direction LR"],
  ])("flowchart %j", (line, want) => expect(flow(line)).toBe(want));

  it.each([
    ["participant billing.api", "participant billing_api as billing.api"],
    ["participant billing.api as Billing", "participant billing_api as Billing"],
    ["participant Plain", "participant Plain"],
    ["web.app->>billing.api: charge", "web_app->> billing_api: charge"],
    ["web.app -->> billing.api: ok", "web_app -->> billing_api: ok"],
    ['A->>B: "call x.y->>z.w"', 'A->>B: "call x.y->>z.w"'],
  ])("sequence %j", (line, want) =>
    expect(repairMermaidSource(`sequenceDiagram\n${line}`)).toBe(`sequenceDiagram\n${want}`),
  );

  it("treats other kinds with label quoting and the dotted-name rule", () => {
    expect(repairMermaidSource("classDiagram\nA[a b] --> pkg.Cls")).toBe('classDiagram\nA["a b"] --> pkg_Cls["pkg.Cls"]');
  });

  it("reads the kind from the first line that is not a comment and trims the result", () => {
    expect(repairMermaidSource("%% note\ngraph LR\nx.y --> z\n\n")).toBe('%% note\ngraph LR\nx_y["x.y"] --> z');
    expect(repairMermaidSource("")).toBe("");
  });
});
