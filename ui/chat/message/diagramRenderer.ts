// The diagram renderer, loaded on the first diagram and configured once for
// the page's lifetime. Model-written sources run at the strict level.
export interface DiagramRenderer {
  render(id: string, source: string): Promise<{ svg: string }>;
}

export const DIAGRAM_CONFIG = {
  startOnLoad: false,
  securityLevel: "strict",
  suppressErrorRendering: true,
  theme: "dark",
  flowchart: { curve: "basis", htmlLabels: true, padding: 12 },
  themeVariables: {
    fontFamily: "ui-sans-serif, system-ui, 'Segoe UI', sans-serif",
    fontSize: "13px",
    primaryColor: "#1e293b",
    primaryTextColor: "#e2e8f0",
    primaryBorderColor: "#38bdf8",
    lineColor: "#94a3b8",
    secondaryColor: "#0f172a",
    tertiaryColor: "#334155",
    background: "#0b1220",
    mainBkg: "#1e293b",
    nodeBorder: "#38bdf8",
    clusterBkg: "#111827",
    clusterBorder: "#475569",
    titleColor: "#f8fafc",
    edgeLabelBackground: "#0f172a",
  },
} as const;

let loading: Promise<DiagramRenderer> | null = null;

export function loadDiagramRenderer(): Promise<DiagramRenderer> {
  if (!loading) {
    loading = Promise.all([import("mermaid"), import("katex/dist/katex.min.css")]).then(([module]) => {
      const mermaid = module.default;
      mermaid.initialize(DIAGRAM_CONFIG as unknown as Parameters<typeof mermaid.initialize>[0]);
      return mermaid as unknown as DiagramRenderer;
    });
    // A failed load may be retried by the next diagram.
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}
