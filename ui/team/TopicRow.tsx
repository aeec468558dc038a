// One topic of the topics tab: its name (double-click renames it outside
// the member view), its count and summary, and when open its items.
import { ChevronRight, FileText } from "lucide-react";
import type { KnowledgeArtifact, KnowledgeContext } from "./types";
import { fileDisplayTitle } from "../knowledge";
import { relativeTime } from "../util/time";
import { itemCountText, itemLabel, summaryPreview } from "./topicText";
import type { TopicRename } from "./useTopics";

interface TopicRowProps {
  topic: KnowledgeContext;
  member: boolean;
  open: boolean;
  items: KnowledgeArtifact[];
  toggle: (topic: KnowledgeContext) => void;
  rename: TopicRename;
}

function RenameInput({ topic, rename }: { topic: KnowledgeContext; rename: TopicRename }) {
  return (
    <input
      autoFocus
      aria-label="Topic name"
      value={rename.renameText}
      onChange={(e) => rename.setRenameText(e.target.value)}
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") void rename.save(topic);
        else if (e.key === "Escape") rename.close();
      }}
      onBlur={() => void rename.save(topic)}
      className="w-full rounded border border-border bg-background px-1 text-sm"
    />
  );
}

function TopicItems({ items }: { items: KnowledgeArtifact[] }) {
  return (
    <div className="ml-6 max-h-64 overflow-y-auto" data-testid="topic-items">
      {items.length === 0 ? (
        <p className="px-2 py-1 text-xs text-muted-foreground">Nothing linked yet</p>
      ) : (
        items.map((item) => (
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
  );
}

export function TopicRow({ topic, member, open, items, toggle, rename }: TopicRowProps) {
  const preview = summaryPreview(topic.summary);
  return (
    <li data-testid="topic-row" data-topic-id={topic.id}>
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
          {rename.renamingTopicId === topic.id ? (
            <RenameInput topic={topic} rename={rename} />
          ) : (
            <div
              className="truncate text-sm font-medium"
              data-testid="topic-name"
              title={member ? undefined : "Double-click to rename"}
              onDoubleClick={(e) => {
                if (member) return;
                e.stopPropagation();
                rename.start(topic);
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
      {open && <TopicItems items={items} />}
    </li>
  );
}
