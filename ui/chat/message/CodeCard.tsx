// A fenced code block: language header, copy button and highlighted code.
import { memo } from "react";
import { PrismAsyncLight as SyntaxHighlighter } from "react-syntax-highlighter";
import oneDark from "react-syntax-highlighter/dist/esm/styles/prism/one-dark";
import { highlighterLanguage } from "./markdownRules";
import { useCopy } from "./useCopy";

const CODE_STYLE = {
  margin: 0,
  background: "transparent",
  padding: "0.85rem 1rem",
  fontSize: "12px",
  lineHeight: 1.55,
  fontFamily: "'IBM Plex Mono', 'JetBrains Mono', ui-monospace, monospace",
};

// Memoised on its two texts: while an answer streams, every earlier block is
// unchanged, and highlighting them again on each chunk is most of the cost.
export const CodeCard = memo(function CodeCard({ language, code }: { language: string | null; code: string }) {
  const { copied, copy } = useCopy();
  const label = language?.trim() || "code";
  const highlight = highlighterLanguage(language);
  return (
    <div data-testid="code-card" data-language={highlight} className="my-3 overflow-hidden rounded-lg border border-white/10" style={{ background: "#1e1e2e" }}>
      <div className="flex items-center justify-between border-b border-white/10 px-3 py-1.5 text-[11px] text-slate-300">
        <span data-testid="code-card-language" className="font-mono">{label}</span>
        <button type="button" title="Copy code" onClick={() => copy(code)} className="rounded px-1.5 py-0.5 hover:bg-white/10">
          {copied ? "Copied" : "Copy"}
        </button>
      </div>
      <SyntaxHighlighter
        language={highlight}
        style={oneDark}
        customStyle={CODE_STYLE}
        codeTagProps={{ style: { fontFamily: CODE_STYLE.fontFamily, background: "transparent" } }}
      >
        {code}
      </SyntaxHighlighter>
    </div>
  );
});
