// The knowledge panel's topics tab: the organisation's topics, one open at a
// time with its items, renaming and refreshing a topic, and in the member
// view only what the member shared in the active project. Its state lives in
// useTopics.ts.
import { RefreshCw, Sparkles } from "lucide-react";
import { useOrgSessionStore } from "../shared/orgSession";
import { isMemberView, isTeamWorkspace, isWorkspaceAdmin } from "../shared/workspace";
import { useProjectStore } from "../shared/projectStore";
import { TopicRow } from "./TopicRow";
import { useTopics } from "./useTopics";

type Audience = "member" | "team" | "own";

const HEADINGS: Record<Audience, { heading: string; subtitle: string }> = {
  member: { heading: "Your topics", subtitle: "Things you’ve shared — ask about them anytime" },
  team: { heading: "Contexts", subtitle: "Topics your team’s knowledge is grouped into" },
  own: { heading: "Contexts", subtitle: "Topics created from what you add" },
};

const EMPTY_MEMBER = "Share a file in chat — it’ll show up here as a topic you can ask about.";
const EMPTY_OTHER = "Add a document in chat — related files will group into topics automatically.";

export function TopicsPanel() {
  const session = useOrgSessionStore((s) => s.session);
  const activeProjectId = useProjectStore((s) => s.activeProjectId);
  const member = isMemberView(session);
  const audience: Audience = member ? "member" : isTeamWorkspace(session) && isWorkspaceAdmin(session) ? "team" : "own";
  const topics = useTopics(member, activeProjectId);
  const { error, loading, load, shown, expanded, strengthen } = topics;
  const { heading, subtitle } = HEADINGS[audience];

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
            disabled={!expanded.expandedTopicId || loading}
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
          {shown.map((topic) => (
            <TopicRow
              key={topic.id}
              topic={topic}
              member={member}
              open={topic.id === expanded.expandedTopicId}
              items={topics.visibleItems}
              toggle={expanded.toggle}
              rename={topics.rename}
            />
          ))}
        </ul>
      </div>
    </div>
  );
}
