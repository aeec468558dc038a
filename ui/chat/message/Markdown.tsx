// An assistant answer as GitHub-flavoured Markdown. Raw HTML is shown as
// text and the renderer's default address filter drops script addresses:
// answers are model-written. A long answer is drawn in parts (see
// markdownParts): a part once drawn is not parsed again while the answer
// grows, and beyond the first screens the parts follow one per task, so a
// very long answer shows at once and the page stays responsive.
import { memo, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { Loader2 } from "lucide-react";
import { CodeCard } from "./CodeCard";
import { DiagramCard } from "./DiagramCard";
import { inlineCodeRunsToBlock } from "./markdownRules";
import { firstScreenParts, splitMarkdownParts, type MarkdownParts } from "./markdownParts";

function textOf(children: ReactNode): string {
  if (typeof children === "string") return children;
  if (typeof children === "number") return String(children);
  if (Array.isArray(children)) return children.map(textOf).join("");
  return "";
}

function components(streaming: boolean): Components {
  return {
    code({ className, children }) {
      const language = /language-([\w-]+)/.exec(className ?? "")?.[1] ?? null;
      const text = textOf(children).replace(/\n$/, "");
      if (!language && !text.includes("\n")) {
        return <code className="rounded bg-primary/10 px-1 py-0.5 font-mono text-[0.85em]">{text}</code>;
      }
      if (language?.toLowerCase() === "mermaid") {
        if (streaming) {
          return (
            <div data-testid="diagram-pending" className="my-3 flex items-center gap-2 rounded-lg border border-border p-3 text-xs text-muted-foreground">
              <Loader2 size={14} className="animate-spin" /> Building call map…
            </div>
          );
        }
        return <DiagramCard source={text} />;
      }
      return <CodeCard language={language} code={text} />;
    },
    pre: ({ children }) => <>{children}</>,
    p: ({ children }) => <p className="my-2 leading-relaxed">{children}</p>,
    ul: ({ children }) => <ul className="my-2 list-disc space-y-1 pl-5 marker:text-primary">{children}</ul>,
    ol: ({ children }) => <ol className="my-2 list-decimal space-y-1 pl-5 marker:text-primary">{children}</ol>,
    li: ({ children }) => <li className="leading-relaxed">{children}</li>,
    h1: ({ children }) => <h1 className="mb-2 mt-4 text-xl font-bold">{children}</h1>,
    h2: ({ children }) => <h2 className="mb-2 mt-3 text-lg font-semibold">{children}</h2>,
    h3: ({ children }) => <h3 className="mb-1 mt-3 text-base font-semibold">{children}</h3>,
    blockquote: ({ children }) => (
      <blockquote className="my-2 border-l-2 border-primary pl-3 italic text-muted-foreground">{children}</blockquote>
    ),
    table: ({ children }) => (
      <div className="my-3 overflow-x-auto">
        <table className="w-full border-collapse text-xs">{children}</table>
      </div>
    ),
    th: ({ children }) => <th className="border border-border bg-secondary/60 px-2 py-1 text-left font-semibold">{children}</th>,
    td: ({ children }) => <td className="border border-border px-2 py-1">{children}</td>,
    a: ({ href, children }) => (
      <a href={href} target="_blank" rel="noopener noreferrer" className="text-primary hover:underline">
        {children}
      </a>
    ),
    strong: ({ children }) => <strong className="font-semibold">{children}</strong>,
    hr: () => <hr className="my-3 border-border" />,
  };
}

const STREAMING = components(true);
const FINAL = components(false);

const PLUGINS = [remarkGfm];

// One part; `streaming` matters only to a part with a diagram, so the end of
// the stream draws no other part again. (Given a whole answer, it draws it
// in one piece: the render benchmark compares the two.)
export const MarkdownPart = memo(function MarkdownPart({ text, streaming }: { text: string; streaming: boolean }) {
  const prepared = useMemo(() => inlineCodeRunsToBlock(text), [text]);
  return (
    <ReactMarkdown remarkPlugins={PLUGINS} components={streaming ? STREAMING : FINAL}>
      {prepared}
    </ReactMarkdown>
  );
});

export const Markdown = memo(function Markdown({ content, streaming }: { content: string; streaming: boolean }) {
  const split = useRef<MarkdownParts | undefined>(undefined);
  const { parts, mermaid } = useMemo(() => (split.current = splitMarkdownParts(content, split.current)), [content]);
  const [shown, setShown] = useState(() => firstScreenParts(parts));
  useEffect(() => {
    if (shown >= parts.length) return;
    const timer = setTimeout(() => setShown((n) => n + 1), 0);
    return () => clearTimeout(timer);
  }, [shown, parts.length]);
  return (
    <>
      {parts.slice(0, shown).map((part, i) => (
        <MarkdownPart key={i} text={part} streaming={streaming && mermaid[i]} />
      ))}
    </>
  );
});
