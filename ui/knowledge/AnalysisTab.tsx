// The analysis of the active project: running (with the live log), done,
// or never run.
import { useEffect, useRef } from "react";
import { AlertTriangle, CheckCircle2, Loader2, Play, Square } from "lucide-react";
import type { AnalysisProgress, Project } from "../shared/types";
import type { KnowledgeFile } from "./types";
import { relativeTime } from "../util/time";
import { cancelAnalysis, startAnalysis } from "./analysis";
import type { TabContext } from "./panelFiles";
import { useProjectStore } from "../shared/projectStore";

interface Props {
  context: TabContext;
  log: string[];
}

const capitalise = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

// The log reads top-down in the order it was written, as the assistant's
// own text does (a heading above its bullets); the live box follows the
// newest line at its bottom.
function LogBox({ title, lines, maxHeight, live }: { title: string; lines: string[]; maxHeight: number; live?: boolean }) {
  const scroller = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const box = scroller.current;
    if (live && box) box.scrollTop = box.scrollHeight;
  }, [live, lines]);
  return (
    <div className="rounded-lg bg-zinc-900 p-2 text-zinc-100" data-testid={live ? "live-log" : "previous-log"}>
      <div className="mb-1 flex items-center gap-2 text-xs font-semibold">
        {title}
        {live && <span className="animate-pulse text-[10px] text-emerald-400"> streaming logs</span>}
      </div>
      <div ref={scroller} className="overflow-y-auto font-mono text-[11px] leading-snug" style={{ maxHeight }}>
        {lines.map((line, i) => (
          <div key={i} className="whitespace-pre-wrap break-words">{line}</div>
        ))}
      </div>
    </div>
  );
}

const button = "inline-flex items-center gap-1.5 rounded-md border border-border px-2 py-1.5 text-xs hover:bg-secondary disabled:opacity-50";

// A run in progress or failed: its step, its bar and the live log.
function AnalysisRunning({ project, progress, log, start }: { project: Project; progress: AnalysisProgress; log: string[]; start: (p: Project) => void }) {
  const failed = progress.step === "error";
  const percent = progress.total > 0 ? Math.round((progress.progress / progress.total) * 100) : 0;
  return (
    <div className="space-y-3 p-3" data-testid="analysis-progress">
      <div className="flex items-center gap-2">
        {failed ? <AlertTriangle size={16} className="text-red-500" /> : <Loader2 size={16} className="animate-spin" />}
        <h3 className="flex-1 font-display text-base font-semibold">{failed ? "Analysis Error" : "Analyzing..."}</h3>
        {!failed && (
          <button type="button" className={button} onClick={() => void cancelAnalysis(project.id)}>
            <Square size={12} /> Cancel Analysis
          </button>
        )}
      </div>
      {failed ? (
        <div className="rounded-md border border-red-500/40 bg-red-500/10 p-2">
          <div className="text-sm font-semibold text-red-600 dark:text-red-300">Analysis Failed</div>
          <div className="mt-1 font-mono text-xs" data-testid="analysis-error">{progress.message}</div>
          <button type="button" className={`${button} mt-2`} onClick={() => start(project)}>
            Retry Analysis
          </button>
        </div>
      ) : (
        <div className="space-y-1">
          <div className="flex justify-between text-xs">
            <span data-testid="analysis-step">{capitalise(progress.step)}</span>
            <span>{`${progress.progress}/${progress.total}`}</span>
          </div>
          <div className="h-1.5 rounded bg-secondary">
            <div className="h-1.5 rounded bg-primary" style={{ width: `${percent}%` }} />
          </div>
          <div className="text-xs text-muted-foreground" data-testid="analysis-message">{progress.message}</div>
        </div>
      )}
      {log.length > 0 && <LogBox title="Live Claude Activity" lines={log} maxHeight={340} live />}
    </div>
  );
}

function GeneratedFiles({ files, openFile }: { files: KnowledgeFile[]; openFile: (file: KnowledgeFile) => void }) {
  return (
    <div>
      <div className="mb-1 text-[11px] font-semibold uppercase tracking-wide text-muted-foreground">Generated files</div>
      <div className="flex flex-wrap gap-1" data-testid="generated-files">
        {files.map((f) => (
          <button key={f.id} type="button" className="rounded-md bg-secondary px-2 py-0.5 text-xs hover:bg-primary/15" onClick={() => openFile(f)}>
            {f.filename}
          </button>
        ))}
      </div>
    </div>
  );
}

// A run that has ended, or knowledge already there: the counts, the files
// it wrote and a re-run.
function AnalysisComplete({ project, context, log, start }: { project: Project; context: TabContext; log: string[]; start: (p: Project) => void }) {
  const files = context.panelFiles.files;
  return (
    <div className="space-y-3 p-3" data-testid="analysis-complete">
      <div className="flex items-center gap-2">
        <CheckCircle2 size={16} className="text-emerald-500" />
        <div>
          <h3 className="font-display text-base font-semibold">Analysis complete</h3>
          <p className="text-xs text-muted-foreground">
            {project.lastAnalyzedAt ? `Last run ${relativeTime(project.lastAnalyzedAt)}` : "Knowledge base is ready for this project"}
          </p>
        </div>
      </div>
      <div className="grid grid-cols-2 gap-2">
        <div className="rounded-lg border border-border p-2 text-center">
          <div className="text-2xl font-bold">{files.length}</div>
          <div className="text-xs text-muted-foreground">memory files</div>
        </div>
        <div className="rounded-lg border border-border p-2 text-center">
          <div className="text-sm font-bold">{project.status || "ready"}</div>
          <div className="text-xs text-muted-foreground">status</div>
        </div>
      </div>
      {files.length > 0 && <GeneratedFiles files={files} openFile={context.openFile} />}
      <div className="flex gap-2">
        <button type="button" className={button} disabled={project.status === "analyzing"} onClick={() => start(project)}>
          <Play size={12} /> Re-run Analysis
        </button>
        <button type="button" className={button} onClick={() => context.showMemory()}>
          Memory
        </button>
      </div>
      {log.length > 0 && <LogBox title="Previous Analysis Logs" lines={log} maxHeight={260} />}
    </div>
  );
}

function AnalysisNone({ project, start }: { project: Project | null; start: (p: Project) => void }) {
  const analyzing = project?.status === "analyzing";
  return (
    <div className="space-y-2 p-3 text-center" data-testid="analysis-none">
      <h3 className="font-display text-base font-semibold">No analysis yet</h3>
      <p className="text-xs text-muted-foreground">Scan this project to analyze its files and generate documentation memory files.</p>
      {project && (
        <div className="flex justify-center gap-2">
          <button type="button" className={button} disabled={analyzing} onClick={() => start(project)}>
            <Play size={12} /> {analyzing ? "Analyzing..." : "Start Project Analysis"}
          </button>
          {analyzing && (
            <button type="button" className={button} onClick={() => void cancelAnalysis(project.id)}>
              Stop / Cancel
            </button>
          )}
        </div>
      )}
    </div>
  );
}

export function AnalysisTab({ context, log }: Props) {
  const { project, panelFiles } = context;
  const progress = useProjectStore((s) => (project ? s.analysisProgress[project.id] : undefined));
  const start = (p: Project) => void startAnalysis(p, { reloadFiles: panelFiles.reload });
  if (project && progress) return <AnalysisRunning project={project} progress={progress} log={log} start={start} />;
  if (project && (project.lastAnalyzedAt || panelFiles.files.length > 0)) return <AnalysisComplete project={project} context={context} log={log} start={start} />;
  return <AnalysisNone project={project} start={start} />;
}
