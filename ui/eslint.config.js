// The page's import boundaries and the size of its functions.
//
// Floors, lowest first: api/ and util/, then shared/ (the records, stores
// and helpers several features use), then the feature folders in FEATURES
// order, then shell/ and the start-up files at the root. A module imports
// only from its own folder, a floor below it, or a lower feature's public
// entry: the feature folder itself (`../chat`, its index.ts), never a module
// inside it. Tests may reach any feature's public entry, whatever its floor,
// to arrange what they exercise.
import tseslint from "typescript-eslint";
import { pagePlugin } from "./lint/importCircles.js";

// Lowest first: a feature imports only the features before it.
const FEATURES = ["settings", "talk", "knowledge", "journal", "team", "chat", "account"];
const TESTS = ["**/*.test.ts", "**/*.test.tsx", "**/*.bench.ts", "test/**"];
const UP = String.raw`^(\./|(\.\./)+)`;

const names = (list) => list.join("|");
const internals = (list) => ({
  regex: `${UP}(${names(list)})/`,
  message: "Import another feature only through its public entry: the folder itself (its index.ts).",
});
const forbidden = (list, why) => ({ regex: `${UP}(${names(list)})(/|$)`, message: why });
const rootModules = forbidden(["shell", "commandApi", "main"], "Nothing below the shell imports the shell or the start-up files.");
const rule = (patterns) => ({ "no-restricted-imports": ["error", { patterns }] });

const featureBlocks = FEATURES.map((feature, i) => {
  const others = FEATURES.filter((f) => f !== feature);
  const higher = FEATURES.slice(i + 1);
  const patterns = [internals(others), rootModules];
  if (higher.length) patterns.push(forbidden(higher, `${feature} sits below ${names(higher).replaceAll("|", ", ")}: it imports none of them.`));
  return { files: [`${feature}/**/*.{ts,tsx}`], ignores: TESTS, rules: rule(patterns) };
});

export default [
  { ignores: ["dist/**", "node_modules/**", "**/*.js"] },
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: { parser: tseslint.parser, parserOptions: { ecmaFeatures: { jsx: true } } },
    // The boundaries hold for every line: no comment turns them off.
    linterOptions: { noInlineConfig: true },
    rules: rule([internals(FEATURES)]),
  },
  {
    files: ["shared/**/*.{ts,tsx}"],
    ignores: TESTS,
    rules: rule([forbidden(FEATURES, "The shared floor imports no feature."), rootModules]),
  },
  {
    files: ["api/**/*.{ts,tsx}", "util/**/*.{ts,tsx}"],
    ignores: TESTS,
    rules: rule([forbidden([...FEATURES, "shared"], "api/ and util/ import neither the shared floor nor a feature."), rootModules]),
  },
  ...featureBlocks,
  // The page's own code, not its tests: no import circle, a function short
  // enough to read at once, and a call whose arguments are named past four.
  {
    files: ["**/*.{ts,tsx}"],
    ignores: TESTS,
    plugins: { page: pagePlugin },
    rules: {
      "page/no-import-circle": "error",
      "max-lines-per-function": ["error", { max: 79 }],
      "max-params": ["error", 4],
    },
  },
];
