// What the page feeds the Markdown renderer and the highlighter.

const INLINE_CODE_LINE = /^`([^`]+)`$/;

// Two or more consecutive lines that are each one inline code span become a
// fenced "text" block; a single such line stays as it is.
export function inlineCodeRunsToBlock(content: string): string {
  const lines = content.split("\n");
  const out: string[] = [];
  let run: string[] = [];
  const flush = (rawRun: string[]) => {
    if (rawRun.length >= 2) out.push("```text", ...rawRun.map((l) => INLINE_CODE_LINE.exec(l.trim())![1]), "```");
    else out.push(...rawRun);
  };
  for (const line of lines) {
    if (INLINE_CODE_LINE.test(line.trim())) {
      run.push(line);
      continue;
    }
    flush(run);
    run = [];
    out.push(line);
  }
  flush(run);
  return out.join("\n");
}

const ALIASES: Record<string, string> = {
  js: "javascript",
  ts: "typescript",
  sh: "bash",
  shell: "bash",
  zsh: "bash",
  yml: "yaml",
  plaintext: "text",
  plain: "text",
};

export function codeLanguageAlias(language: string | null | undefined): string {
  const lower = (language ?? "").trim().toLowerCase();
  if (lower === "") return "text";
  return ALIASES[lower] ?? lower;
}

// The highlighter's own name for a language: plain text is drawn as markup.
export function highlighterLanguage(language: string | null | undefined): string {
  const alias = codeLanguageAlias(language);
  return alias === "text" ? "markup" : alias;
}

const FEED_HEADINGS = ["## got it", "## added to your knowledge", "## local knowledge feed complete"];

// Whether an answer reads like the end of a knowledge feed.
export function isFeedWelcomeAnswer(content: string): boolean {
  const head = content.slice(0, 120).toLowerCase();
  return FEED_HEADINGS.some((h) => head.includes(h)) || content.toLowerCase().includes("what would you like to do next");
}
