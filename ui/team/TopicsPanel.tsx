// The knowledge panel's topics tab: the organisation's topics, one open at a
// time with its items, renaming and refreshing a topic, and in the member
// view only what the member shared in the active project.
import { useCallback, useEffect, useRef, useState } from "react";
import { ChevronRight, FileText, RefreshCw, Sparkles } from "lucide-react";
import { useOrgSessionStore } from "../shared/orgSession";
import { isMemberView, isTeamWorkspace, isWorkspaceAdmin } from "../shared/workspace";
import type { KnowledgeArtifact, KnowledgeContext } from "./types";
import { knowledgeCommands, fileDisplayTitle, type KnowledgeFile } from "../knowledge";
import { useProjectStore } from "../shared/projectStore";
import { codePoints, errorText } from "../util/text";
import { relativeTime } from "../util/time";
import { teamCommands } from "./commands";
import { itemCountText, itemLabel, namesMatch, summaryPreview } from "./topicText";

type Audience = "member" | "team" | "own";

const HEADINGS: Record<Audience, { heading: string; subtitle: string }> = {
  member: { heading: "Your topics", subtitle: "Things you’ve shared — ask about them anytime" },
  team: { heading: "Contexts", subtitle: "Topics your team’s knowledge is grouped into" },
  own: { heading: "Contexts", subtitle: "Topics created from what you add" },
};

const EMPTY_MEMBER = "Share a file in chat — it’ll show up here as a topic you can ask about.";
const EMPTY_OTHER = "Add a document in chat — related files will group into topics automatically.";

// Whether an item is one of the project's files by its title or source path.
export function itemMatchesFiles(item: KnowledgeArtifact, files: KnowledgeFile[]): boolean {
  return files.some((f) => namesMatch(item.title, f.filename) || (!!item.sourcePath && namesMatch(item.sourcePath, f.filename)));
}

export function TopicsPanel() {
  const session = useOrgSessionStore((s) => s.session);
  const activeProjectId = useProjectStore((s) => s.activeProjectId);
  const member = isMemberView(session);
  const audience: Audience = member ? "member" : isTeamWorkspace(session) && isWorkspaceAdmin(session) ? "team" : "own";

  const [topics, setTopics] = useState<KnowledgeContext[]>([]);
  const [projectFiles, setProjectFiles] = useState<KnowledgeFile[]>([]);
  const [sharedTopics, setSharedTopics] = useState<KnowledgeContext[]>([]);
  const [expandedTopicId, setExpandedTopicId] = useState<string | null>(null);
  const [expandedItems, setExpandedItems] = useState<KnowledgeArtifact[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [renamingTopicId, setRenamingTopicId] = useState<string | null>(null);
  const [renameText, setRenameText] = useState("");

  // Read by answers that arrive later than the render they started in.
  const alive = useRef(true);
  const expandedRef = useRef<string | null>(null);
  const renamingRef = useRef<string | null>(null);
  const pass = useRef(0);
  expandedRef.current = expandedTopicId;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      pass.current++;
    };
  }, []);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const list = await teamCommands.listContexts();
      if (!alive.current) return;
      setTopics(list);
      let files: KnowledgeFile[] = [];
      if (member && activeProjectId) files = await knowledgeCommands.listKnowledgeFiles(activeProjectId);
      if (!alive.current) return;
      setProjectFiles(files);
      const open = expandedRef.current;
      if (open && !list.some((t) => t.id === open)) {
        expandedRef.current = null;
        setExpandedTopicId(null);
        setExpandedItems([]);
      }
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, [member, activeProjectId]);

  useEffect(() => {
    void load();
  }, [load, expandedTopicId]);

  // The member view's narrowing: one listing at a time, in list order; a
  // newer pass voids an older one.
  useEffect(() => {
    const mine = ++pass.current;
    if (!member || projectFiles.length === 0) {
      setSharedTopics([]);
      return;
    }
    void (async () => {
      const kept: KnowledgeContext[] = [];
      for (const topic of topics) {
        let items: KnowledgeArtifact[];
        try {
          items = await teamCommands.listContextArtifacts(topic.id);
        } catch {
          if (mine !== pass.current) return;
          continue;
        }
        if (mine !== pass.current) return;
        if (items.some((i) => itemMatchesFiles(i, projectFiles)) || projectFiles.some((f) => namesMatch(topic.name, f.filename)))
          kept.push(topic);
      }
      if (mine === pass.current) setSharedTopics(kept);
    })();
  }, [member, topics, projectFiles]);

  const toggle = (topic: KnowledgeContext) => {
    if (expandedTopicId === topic.id) {
      expandedRef.current = null;
      setExpandedTopicId(null);
      setExpandedItems([]);
      return;
    }
    expandedRef.current = topic.id;
    setExpandedTopicId(topic.id);
    setExpandedItems([]);
    teamCommands
      .listContextArtifacts(topic.id)
      .then((items) => {
        if (alive.current && expandedRef.current === topic.id) setExpandedItems(items);
      })
      .catch((err) => {
        if (alive.current) setError(errorText(err));
      });
  };

  const closeRename = () => {
    renamingRef.current = null;
    setRenamingTopicId(null);
    setRenameText("");
  };

  const saveRename = async (topic: KnowledgeContext) => {
    if (renamingRef.current !== topic.id) return;
    const name = renameText.trim();
    if (codePoints(name).length < 2) return;
    try {
      await teamCommands.renameContext(topic.id, name);
      if (!alive.current || renamingRef.current !== topic.id) return;
      closeRename();
      void load();
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
  };

  const strengthen = () => {
    const id = expandedTopicId;
    if (!id) return;
    teamCommands
      .strengthenContextFromUsage(id)
      .then(() => {
        if (alive.current) void load();
      })
      .catch(() => undefined);
  };

  const shown = member ? sharedTopics : topics;
  const { heading, subtitle } = HEADINGS[audience];
  const visibleItems = member ? expandedItems.filter((i) => itemMatchesFiles(i, projectFiles)) : expandedItems;

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="topics-panel">
      <div className="flex items-start gap-2 border-b border-border p-3">
        <div className="min-w-0 flex-1">
          <h3 className="font-display text-sm font-semibold">{heading}</h3>
          <p className="text-xs text-muted-foreground">{subtitle}</p>
        </div>
        {!member && (
          <button
            type="button"
            title="Refresh how this topic links related knowledge"
            aria-label="Refresh how this topic links related knowledge"
            disabled={!expandedTopicId || loading}
            onClick={strengthen}
            className="rounded p-1.5 hover:bg-secondary disabled:opacity-40"
          >
            <Sparkles size={14} />
          </button>
        )}
        <button type="button" title="Refresh" aria-label="Refresh" onClick={() => void load()} className="rounded p-1.5 hover:bg-secondary">
          <RefreshCw size={14} className={loading ? "animate-spin" : undefined} />
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-2">
        {error && (
          <p role="alert" className="mb-2 text-xs text-destructive" data-testid="topics-error">
            {error}
          </p>
        )}
        {shown.length === 0 && !loading && <p className="p-2 text-sm text-muted-foreground">{member ? EMPTY_MEMBER : EMPTY_OTHER}</p>}
        <ul className="space-y-1">
          {shown.map((topic) => {
            const open = topic.id === expandedTopicId;
            const preview = summaryPreview(topic.summary);
            return (
              <li key={topic.id} data-testid="topic-row" data-topic-id={topic.id}>
                <div
                  role="button"
                  tabIndex={0}
                  aria-expanded={open}
                  onClick={() => toggle(topic)}
                  onKeyDown={(e) => {
                    if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
                      e.preventDefault();
                      toggle(topic);
                    }
                  }}
                  className="flex cursor-pointer items-start gap-1.5 rounded-md px-2 py-1.5 hover:bg-secondary"
                >
                  <ChevronRight size={14} className={`mt-0.5 shrink-0 transition-transform ${open ? "rotate-90" : ""}`} />
                  <div className="min-w-0 flex-1">
                    {renamingTopicId === topic.id ? (
                      <input
                        autoFocus
                        aria-label="Topic name"
                        value={renameText}
                        onChange={(e) => setRenameText(e.target.value)}
                        onClick={(e) => e.stopPropagation()}
                        onDoubleClick={(e) => e.stopPropagation()}
                        onKeyDown={(e) => {
                          e.stopPropagation();
                          if (e.key === "Enter") void saveRename(topic);
                          else if (e.key === "Escape") closeRename();
                        }}
                        onBlur={() => void saveRename(topic)}
                        className="w-full rounded border border-border bg-background px-1 text-sm"
                      />
                    ) : (
                      <div
                        className="truncate text-sm font-medium"
                        data-testid="topic-name"
                        title={member ? undefined : "Double-click to rename"}
                        onDoubleClick={(e) => {
                          if (member) return;
                          e.stopPropagation();
                          renamingRef.current = topic.id;
                          setRenamingTopicId(topic.id);
                          setRenameText(topic.name);
                        }}
                      >
                        {fileDisplayTitle(topic.name)}
                      </div>
                    )}
                    <div className="truncate text-xs text-muted-foreground" data-testid="topic-meta">
                      {itemCountText(topic.artifactCount)}
                      {preview ? ` · ${preview}` : ""}
                    </div>
                  </div>
                </div>
                {open && (
                  <div className="ml-6 max-h-64 overflow-y-auto" data-testid="topic-items">
                    {visibleItems.length === 0 ? (
                      <p className="px-2 py-1 text-xs text-muted-foreground">Nothing linked yet</p>
                    ) : (
                      visibleItems.map((item) => (
                        <div key={item.id} className="flex items-start gap-1.5 px-2 py-1" data-testid="topic-item">
                          <FileText size={13} className="mt-0.5 shrink-0 text-muted-foreground" />
                          <div className="min-w-0">
                            <div className="truncate text-xs">{fileDisplayTitle(item.title)}</div>
                            <div className="text-[11px] text-muted-foreground">
                              {itemLabel(item.kind, item.title)} · {relativeTime(item.updatedAt)}
                            </div>
                          </div>
                        </div>
                      ))
                    )}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      </div>
    </div>
  );
}
