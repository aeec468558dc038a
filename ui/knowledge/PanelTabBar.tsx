// The right panel's tab bar, with the team tab's unread badge, and its
// close button.
import { X } from "lucide-react";
import type { OrgSession } from "../shared/orgSession";
import type { RightTab } from "../shared/layoutStore";
import { panelTabs, unreadBadge } from "./panelTabs";

interface Props {
  session: OrgSession | null;
  activeTab: RightTab;
  unread: number;
  onSelect: (tab: RightTab) => void;
  onClose: () => void;
}

export function PanelTabBar({ session, activeTab, unread, onSelect, onClose }: Props) {
  return (
    <div className="flex items-start gap-1 border-b border-border p-2">
      <div className="grid flex-1 grid-cols-2 gap-1" role="tablist">
        {panelTabs(session).map((t) => {
          const Icon = t.icon;
          const badge = t.id === "team" && unread > 0;
          return (
            <button
              key={t.id}
              type="button"
              role="tab"
              aria-selected={activeTab === t.id}
              data-tab-id={t.id}
              title={badge ? `Team \u00b7 ${unread} unread` : t.label}
              onClick={() => onSelect(t.id)}
              className={`flex items-center gap-1.5 rounded-md px-2 py-1.5 text-xs ${
                activeTab === t.id ? "bg-primary/15 font-semibold text-primary" : "hover:bg-secondary"
              }`}
            >
              <Icon size={14} aria-hidden />
              <span className="truncate">{t.short}</span>
              {badge && (
                <span className="ml-auto rounded-full bg-red-500 px-1.5 text-[10px] font-bold text-white" data-testid="team-unread-badge">
                  {unreadBadge(unread)}
                </span>
              )}
            </button>
          );
        })}
      </div>
      <button type="button" title="Close panel" aria-label="Close panel" className="rounded p-1.5 hover:bg-secondary" onClick={onClose}>
        <X size={14} />
      </button>
    </div>
  );
}
