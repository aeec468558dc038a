// Repairs model-written diagram sources so the renderer accepts them: dotted
// names become safe node ids (keeping the name as the label) and punctuated
// labels are quoted. Pure text in, text out.

export type DiagramKind = "flowchart" | "sequence" | "other";

const DOTTED = "[A-Za-z_][A-Za-z0-9_]*(?:\\.[A-Za-z_][A-Za-z0-9_]*)+";
const NAME = "[A-Za-z_][A-Za-z0-9_.]*";
const QUOTED = '"(?:[^"\\\\]|\\\\.)*"';

export function normalizeMermaidSource(text: string): string {
  let s = text.replace(/\r\n/g, "\n");
  if (s.startsWith("\uFEFF")) s = s.slice(1);
  s = s.trim();
  s = s.replace(/^```(?:mermaid)?\s*/i, "");
  s = s.replace(/\s*```$/, "");
  s = s.replace(/[\u201C\u201D]/g, '"').replace(/[\u2018\u2019]/g, "'");
  return s;
}

export function diagramKind(source: string): DiagramKind {
  const first = source.split("\n").map((l) => l.trim()).find((l) => l !== "" && !l.startsWith("%%"));
  if (!first) return "other";
  if (/^(?:flowchart|graph)(?:\s|$)/i.test(first)) return "flowchart";
  if (/^sequenceDiagram/i.test(first)) return "sequence";
  return "other";
}

export function safeNodeId(name: string): string {
  let id = name.replace(/[^A-Za-z0-9_]/g, "_").replace(/_+/g, "_");
  if (id.startsWith("_")) id = id.slice(1);
  if (id.endsWith("_")) id = id.slice(0, -1);
  if (id === "") return "node";
  if (/^[0-9]/.test(id)) id = `n_${id}`;
  return id === "end" ? "endNode" : id;
}

export function quoteLabel(text: string): string {
  return `"${text.replace(/"/g, "'").replace(/</g, "(").replace(/>/g, ")")}"`;
}

// Applies `fix` to the parts of a line outside double-quoted strings.
export function outsideQuotes(line: string, fix: (part: string) => string): string {
  const quoted = new RegExp(QUOTED, "g");
  let out = "";
  let last = 0;
  for (const m of line.matchAll(quoted)) {
    out += fix(line.slice(last, m.index)) + m[0];
    last = m.index! + m[0].length;
  }
  return out + fix(line.slice(last));
}

const SQUARE_SPECIAL = /[\s"().\/\\:@#&<>',|]/;
const ROUND_SPECIAL = /[\s"./\\:@#&<>',|]/;

// Quotes bracket and parenthesis labels that hold characters the renderer
// reads as syntax. Labels inside quoted strings are left alone.
export function quoteBracketLabels(line: string): string {
  const square = new RegExp(`${QUOTED}|(${NAME})\\[([^"\\]\\n][^\\]\\n]*)\\]`, "g");
  const round = new RegExp(`${QUOTED}|(${NAME})\\(([^(\\["\\n)][^)\\n]*)\\)`, "g");
  const once = line.replace(square, (whole, name?: string, label?: string) =>
    name !== undefined && label !== undefined && SQUARE_SPECIAL.test(label) ? `${name}[${quoteLabel(label)}]` : whole,
  );
  return once.replace(round, (whole, name?: string, label?: string) =>
    name !== undefined && label !== undefined && ROUND_SPECIAL.test(label) ? `${name}(${quoteLabel(label)})` : whole,
  );
}

const BEFORE = "(?<=^|[\\s;&>-])";
const AFTER = "(?=$|[\\s;&]|-|=|:::)";

export function fixDottedNames(part: string): string {
  // A dotted name with a shape: the shape stays, the name becomes an id. A
  // shape whose label is a quoted string continues past this part.
  const shaped = new RegExp(
    `(?<![A-Za-z0-9_.])(${DOTTED})(?=\\[[^\\]\\n]+\\]|\\{[^}\\n]+\\}|\\([^)\\n]+\\)|>[^<\\n]*<|[\\[{(]$)`,
    "g",
  );
  let s = part.replace(shaped, (_m, name: string) => safeNodeId(name));
  // A dotted name standing alone becomes an id labelled with the name.
  const alone = new RegExp(`${BEFORE}(${DOTTED}(?:\\([^)\\n]*\\))?)${AFTER}`, "g");
  s = s.replace(alone, (_m, whole: string) => `${safeNodeId(whole)}[${quoteLabel(whole)}]`);
  // "end" is a keyword: a node of that name gets an id of its own; one that
  // already has a shape keeps it.
  s = s.replace(new RegExp(`${BEFORE}end(?=\\[)`, "g"), "endNode");
  s = s.replace(new RegExp(`${BEFORE}end${AFTER}`, "g"), 'endNode["end"]');
  return s;
}

function repairFlowchartLine(line: string): string {
  const t = line.trim();
  if (t === "" || t.startsWith("%%") || t.startsWith("classDef") || t.startsWith("linkStyle")) return line;
  if (/^(?:flowchart|graph|direction)\b/i.test(t) || /^end$/i.test(t)) return line;
  if (/^subgraph\b/i.test(t)) {
    if (!t.includes(".")) return line;
    const rest = t.replace(/^subgraph\s*/i, "");
    if (new RegExp(`^${NAME}$`).test(rest)) return `subgraph ${safeNodeId(rest)} [${quoteLabel(rest)}]`;
    return line;
  }
  return outsideQuotes(quoteBracketLabels(line), fixDottedNames);
}

const ARROW = "(?:-->>|->>|--x|--\\)|->|-\\))";

function repairSequenceLine(line: string): string {
  let s = line;
  const bare = new RegExp(`^(\\s*)participant\\s+(${DOTTED})\\s*$`, "i").exec(s);
  if (bare) {
    s = `${bare[1]}participant ${safeNodeId(bare[2])} as ${bare[2]}`;
  } else {
    s = s.replace(
      new RegExp(`^(\\s*participant\\s+)(${DOTTED})(\\s+as\\s+)`, "i"),
      (_m, head: string, name: string, as: string) => `${head}${safeNodeId(name)}${as}`,
    );
  }
  return outsideQuotes(s, (part) =>
    part
      .replace(new RegExp(`(?<![A-Za-z0-9_.])(${DOTTED})(\\s*)(?=${ARROW})`, "g"), (_m, name: string, ws: string) => `${safeNodeId(name)}${ws}`)
      .replace(new RegExp(`(${ARROW})\\s*(${DOTTED})(?![A-Za-z0-9_.])`, "g"), (_m, arrow: string, name: string) => `${arrow} ${safeNodeId(name)}`),
  );
}

function repairOtherLine(line: string): string {
  return outsideQuotes(quoteBracketLabels(line), fixDottedNames);
}

export function repairMermaidSource(text: string): string {
  const source = normalizeMermaidSource(text);
  if (source === "") return source;
  const kind = diagramKind(source);
  const repair = kind === "flowchart" ? repairFlowchartLine : kind === "sequence" ? repairSequenceLine : repairOtherLine;
  return source.split("\n").map(repair).join("\n").trim();
}
