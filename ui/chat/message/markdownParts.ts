// A long answer is drawn in parts: runs of whole Markdown blocks of a few
// thousand characters each, so that a part already drawn is not parsed
// again while the answer grows, and a very long answer can be drawn a part
// at a time. A part ends only where the Markdown reads the same split or
// whole: at a blank line outside fenced code, before a line that is not
// indented (so it continues no list item or indented code) and, inside a
// list, not before the list's next item. An answer with link or footnote
// definitions, which any block may use, stays in one part.

export const PART_CHARS = 2000;

export interface MarkdownParts {
  text: string;
  // The parts in order; joined they are the text.
  parts: string[];
  // Per part: it holds a Mermaid block (drawn differently while streaming).
  mermaid: boolean[];
  // Where the last part begins: everything before it stays as it is while
  // the text only grows.
  lastStart: number;
  whole: boolean;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const DEFINITION = /^ {0,3}\[[^\]]+\]:/;
const LIST_ITEM = /^(?:[-*+]|\d{1,9}[.)])(?:[ \t]|$)/;

const onePart = (text: string): MarkdownParts => ({
  text,
  parts: [text],
  mermaid: [/^ {0,3}(`{3,}|~{3,})\s*mermaid\b/im.test(text)],
  lastStart: 0,
  whole: true,
});

// Splits `text`; given the result for an earlier text that this one extends,
// only its last part is looked at again.
export function splitMarkdownParts(text: string, previous?: MarkdownParts, partChars = PART_CHARS): MarkdownParts {
  const reuse = previous !== undefined && !previous.whole && text.startsWith(previous.text);
  const parts = reuse ? previous.parts.slice(0, -1) : [];
  const mermaid = reuse ? previous.mermaid.slice(0, -1) : [];
  let partStart = reuse ? previous.lastStart : 0;
  let partMermaid = false;
  let fence: { char: string; length: number } | null = null;
  let blankBefore = false;
  let inList = false;

  for (let pos = partStart; pos < text.length; ) {
    const newline = text.indexOf("\n", pos);
    const lineEnd = newline < 0 ? text.length : newline;
    const line = text.slice(pos, lineEnd);
    const next = newline < 0 ? text.length : newline + 1;

    if (fence) {
      const close = FENCE.exec(line);
      if (close && close[1][0] === fence.char && close[1].length >= fence.length && close[2].trim() === "") fence = null;
    } else if (line.trim() === "") {
      blankBefore = true;
    } else {
      if (DEFINITION.test(line)) return onePart(text);
      const indented = line[0] === " " || line[0] === "\t";
      if (!indented) {
        const listItem = LIST_ITEM.test(line);
        // Only at a whole line: while the text grows its last line may still
        // turn into a list item.
        const whole = newline >= 0;
        if (blankBefore && whole && pos - partStart >= partChars && !(listItem && inList)) {
          parts.push(text.slice(partStart, pos));
          mermaid.push(partMermaid);
          partStart = pos;
          partMermaid = false;
        }
        if (listItem) inList = true;
        else if (blankBefore) inList = false;
      }
      const open = FENCE.exec(line);
      if (open && !(open[1][0] === "`" && open[2].includes("`"))) {
        fence = { char: open[1][0], length: open[1].length };
        if (open[2].trim().split(/\s/)[0].toLowerCase() === "mermaid") partMermaid = true;
      }
      blankBefore = false;
    }
    pos = next;
  }
  parts.push(text.slice(partStart));
  mermaid.push(partMermaid);
  return { text, parts, mermaid, lastStart: partStart, whole: false };
}

// How many parts the first render draws: enough for the first screens.
export const FIRST_SCREEN_CHARS = 4000;

export function firstScreenParts(parts: readonly string[], chars = FIRST_SCREEN_CHARS): number {
  let total = 0;
  for (let i = 0; i < parts.length; i++) {
    total += parts[i].length;
    if (total >= chars) return i + 1;
  }
  return parts.length;
}
