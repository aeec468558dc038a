// Names for projects made from chosen paths.

// The last non-empty piece of a path split at "/" and "\", so trailing
// separators do not count.
export function lastPathPiece(path: string): string {
  return path.split(/[/\\]/).filter((piece) => piece !== "").pop() ?? "";
}

// A project made by the business upload: the first file's name without its
// last extension.
export function businessProjectName(firstPath: string): string {
  const piece = lastPathPiece(firstPath);
  const dot = piece.lastIndexOf(".");
  const name = (dot >= 0 ? piece.slice(0, dot) : piece).trim();
  return name || "My business files";
}

const MD_ENDING = /\.md$/i;

// A project the knowledge panel makes for chosen paths: named after the
// first one ("notes.md" alone gives "notes"); a single folder or non-Markdown
// file becomes its local path.
export function importProjectFor(paths: string[]): { name: string; localPath: string | null } {
  const single = paths.length === 1;
  let name = lastPathPiece(paths[0] ?? "");
  if (single && MD_ENDING.test(paths[0])) name = name.replace(MD_ENDING, "");
  return {
    name: name || "Markdown Knowledge",
    localPath: single && !MD_ENDING.test(paths[0]) ? paths[0] : null,
  };
}
