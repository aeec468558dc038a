// A Mermaid diagram: the repaired source is drawn, else the source as
// written; the card can show the source, go fullscreen (Escape leaves it)
// and copy it.
import { useEffect, useState } from "react";
import { Code2, Copy, Loader2, Maximize2, Minimize2, Workflow } from "lucide-react";
import { loadDiagramRenderer } from "./diagramRenderer";
import { repairMermaidSource } from "./mermaidRepair";
import { useCopy } from "./useCopy";
import { useOverlay } from "../../shared/overlayStack";

// Card ids come from a counter: the renderer selects by "#id", which the
// characters of React's generated ids would break.
let nextCardId = 0;
const newCardId = () => `d${++nextCardId}`;

const randomTag = () => Math.random().toString(36).slice(2, 8) || "0";

function removeLeftovers(id: string) {
  for (const leftover of [document.getElementById(id), document.getElementById(`d${id}`)]) leftover?.remove();
}

interface RenderState {
  svg: string | null;
  error: string | null;
  autoFixed: boolean;
}

// Draws the repaired source, else the source as written; the last error
// when neither draws.
function useDiagramRender(source: string, cardId: string): RenderState {
  const [state, setState] = useState<RenderState>({ svg: null, error: null, autoFixed: false });
  useEffect(() => {
    let current = true;
    setState({ svg: null, error: null, autoFixed: false });
    const raw = source.trim();
    const repaired = repairMermaidSource(source);
    const tries = repaired === raw ? [repaired] : [repaired, raw];
    const tag = randomTag();
    (async () => {
      let lastError: string | null = null;
      try {
        const renderer = await loadDiagramRenderer();
        for (let i = 0; i < tries.length; i++) {
          const id = `quenza-mermaid-${cardId}-${tag}-${i}`;
          try {
            const { svg } = await renderer.render(id, tries[i]);
            if (current) setState({ svg, error: null, autoFixed: i === 0 && repaired !== raw });
            return;
          } catch (err) {
            removeLeftovers(id);
            lastError = err instanceof Error ? err.message : err ? String(err) : null;
          }
        }
      } catch (err) {
        lastError = err instanceof Error ? err.message : err ? String(err) : null;
      }
      if (current) setState({ svg: null, error: lastError || "Failed to render diagram", autoFixed: false });
    })();
    return () => {
      current = false;
    };
  }, [source, cardId]);
  return state;
}

interface DiagramBodyProps {
  source: string;
  state: RenderState;
  showSource: boolean;
  fullscreen: boolean;
}

// The source, the error with the source, the drawing, or the wait for it.
function DiagramBody({ source, state, showSource, fullscreen }: DiagramBodyProps) {
  if (showSource) {
    return (
      <div>
        <pre className="overflow-x-auto whitespace-pre p-3 font-mono text-xs text-slate-200">{source}</pre>
        {state.autoFixed && (
          <p data-testid="diagram-auto-fixed" className="px-3 pb-2 text-[11px] text-slate-400">
            Rendered with auto-fixed node IDs for Mermaid compatibility.
          </p>
        )}
      </div>
    );
  }
  if (state.error) {
    return (
      <div data-testid="diagram-error" className="p-3 text-xs">
        <p className="mb-2 text-amber-300">Could not render diagram — showing source.</p>
        <pre className="overflow-x-auto whitespace-pre font-mono text-slate-200">{source}</pre>
        <p data-testid="diagram-error-message" className="mt-2 text-red-300">{state.error}</p>
      </div>
    );
  }
  if (state.svg) {
    return (
      <div
        data-testid="diagram-drawing"
        className={`flex justify-center overflow-x-auto p-3 [&_svg]:max-w-full ${fullscreen ? "min-h-[70vh] items-center" : ""}`}
        dangerouslySetInnerHTML={{ __html: state.svg }}
      />
    );
  }
  return (
    <div className="flex items-center gap-2 p-3 text-xs text-slate-400">
      <Loader2 size={14} className="animate-spin" /> Rendering call map…
    </div>
  );
}

export function DiagramCard({ source }: { source: string }) {
  const [cardId] = useState(newCardId);
  const [showSource, setShowSource] = useState(false);
  const [fullscreen, setFullscreen] = useState(false);
  const { copied, copy } = useCopy();
  useOverlay(fullscreen, () => setFullscreen(false));

  const state = useDiagramRender(source, cardId);
  const headerButton = "inline-flex items-center gap-1 rounded px-1.5 py-0.5 hover:bg-white/10";
  return (
    <div
      data-testid="diagram-card"
      data-card-id={cardId}
      className={`my-3 overflow-hidden rounded-lg border border-white/10 ${fullscreen ? "fixed inset-4 z-50 overflow-auto shadow-2xl" : ""}`}
      style={{ background: "#0b1220" }}
    >
      <div className="flex items-center gap-2 border-b border-white/10 px-3 py-1.5 text-[11px] text-slate-300">
        <Workflow size={13} />
        <span className="font-medium">Call map</span>
        <div className="ml-auto flex items-center gap-1">
          <button type="button" className={headerButton} onClick={() => setShowSource((v) => !v)}>
            <Code2 size={12} />
            {showSource ? "Diagram" : "Source"}
          </button>
          <button type="button" className={headerButton} title={fullscreen ? "Exit fullscreen" : "Expand"} onClick={() => setFullscreen((v) => !v)}>
            {fullscreen ? <Minimize2 size={12} /> : <Maximize2 size={12} />}
          </button>
          <button type="button" className={headerButton} title="Copy mermaid source" onClick={() => copy(source)}>
            <Copy size={12} />
            {copied ? "Copied" : "Copy"}
          </button>
        </div>
      </div>
      <DiagramBody source={source} state={state} showSource={showSource} fullscreen={fullscreen} />
    </div>
  );
}
