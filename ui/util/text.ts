// Text helpers that count characters as the user sees them.
// Lengths are counted in code points, never UTF-16 units: a cut through a
// surrogate pair would leave a lone surrogate that the back end cannot store
// as text.
export function codePoints(text: string): string[] {
  return Array.from(text);
}

export function cutCodePoints(text: string, limit: number): string {
  const points = codePoints(text);
  return points.length <= limit ? text : points.slice(0, limit).join("");
}

// The text of a rejection: the back end's own string, an Error's message,
// or "" when it carries none.
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return "";
}

// The word for a count: "win" for 1, "wins" otherwise.
export const countNoun = (n: number, word: string, many = `${word}s`): string => (n === 1 ? word : many);
