// A lint rule that refuses an import closing a circle among the page's
// modules (type-only imports count: a circle of types still ties the two
// modules to each other). The graph is read once per run with TypeScript's
// own import scanner; test files import modules but nothing imports them, so
// they cannot close a circle and are left out.
import { existsSync, readFileSync } from "node:fs";
import { dirname, relative, resolve } from "node:path";
import ts from "typescript";

const CANDIDATES = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"];
const graph = new Map();

function resolveImport(from, spec) {
  if (!spec.startsWith(".")) return null;
  const base = resolve(dirname(from), spec);
  for (const suffix of CANDIDATES) {
    const file = base + suffix;
    if (/\.tsx?$/.test(file) && existsSync(file)) return file;
  }
  return null;
}

function importsOf(file) {
  if (!graph.has(file)) {
    const { importedFiles } = ts.preProcessFile(readFileSync(file, "utf8"), true, true);
    graph.set(file, importedFiles.map((f) => resolveImport(file, f.fileName)).filter(Boolean));
  }
  return graph.get(file);
}

// A path of imports from `start` back to `goal`, or null.
function pathBack(start, goal) {
  const seen = new Set();
  const walk = (file) => {
    if (file === goal) return [file];
    if (seen.has(file)) return null;
    seen.add(file);
    for (const next of importsOf(file)) {
      const rest = walk(next);
      if (rest) return [file, ...rest];
    }
    return null;
  };
  return walk(start);
}

export const noImportCircle = {
  meta: { type: "problem", schema: [], messages: { circle: "Import circle: {{path}}." } },
  create(context) {
    const file = context.filename;
    const root = context.cwd;
    const check = (node) => {
      const target = node.source && resolveImport(file, node.source.value);
      const back = target && pathBack(target, file);
      if (back) context.report({ node, messageId: "circle", data: { path: [file, ...back].map((f) => relative(root, f)).join(" → ") } });
    };
    return { ImportDeclaration: check, ExportNamedDeclaration: check, ExportAllDeclaration: check };
  },
};

export const pagePlugin = { rules: { "no-import-circle": noImportCircle } };
