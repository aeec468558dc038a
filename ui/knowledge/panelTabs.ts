// The right panel's tabs: which a workspace shows, the one to show instead
// of a tab it does not offer, and the team tab's unread count.
import { useEffect } from "react";
import { BarChart3, BookOpen, Building2, Info, Notebook, Tags, Users, type LucideIcon } from "lucide-react";
import type { OrgSession } from "../shared/orgSession";
import { controlPlaneRequest } from "../shared/controlPlane";
import { isBusinessAudience, isCompanyKnowledgeVisible, isMemberView, isTeamWorkspace } from "../shared/workspace";
import type { RightTab } from "../shared/layoutStore";
import { summaryFrom, useTeamUnreadStore } from "../shared/teamUnreadStore";

export const UNREAD_POLL_MS = 10_000;

export interface TabDef {
  id: RightTab;
  label: string;
  short: string;
  icon: LucideIcon;
}

// The tabs a workspace shows, in order.
export function panelTabs(session: OrgSession | null): TabDef[] {
  const member = isMemberView(session);
  const tab = (id: RightTab, label: string, icon: LucideIcon, short = label): TabDef => ({ id, label, short, icon });
  const topics = member ? tab("contexts", "Topics", Tags) : tab("contexts", "Contexts", Tags);
  const details = member ? tab("details", "About", Info) : tab("details", "Details", Info);
  const tabs: TabDef[] = [];
  const business = isBusinessAudience(session);
  tabs.push(business ? tab("memory", "Files", BookOpen) : tab("memory", "Memory", BookOpen));
  if (isTeamWorkspace(session)) tabs.push(tab("team", "Team", Users));
  tabs.push(topics, tab("journal", "Journal", Notebook));
  if (!business && isCompanyKnowledgeVisible(session)) tabs.push(tab("company-kb", "Company", Building2));
  tabs.push(details);
  if (!business && !member) tabs.push(tab("analysis", "Analyze", BarChart3));
  return tabs;
}

// The tab to show instead of one the workspace does not offer; `team` is
// left as it is.
export function fallbackTab(session: OrgSession | null, tab: RightTab): RightTab {
  const business = isBusinessAudience(session);
  if ((business || isMemberView(session)) && tab === "analysis") return "memory";
  if (business && tab === "company-kb") return "memory";
  if (!isCompanyKnowledgeVisible(session) && tab === "company-kb") return "memory";
  return tab;
}

export const unreadBadge = (total: number): string => (total > 99 ? "99+" : String(total));

export function useUnreadPolling(team: boolean) {
  useEffect(() => {
    const store = useTeamUnreadStore.getState();
    if (!team) {
      store.setFromSummary({ total: 0, rooms: [] });
      return;
    }
    let live = true;
    const poll = () => {
      controlPlaneRequest("/collab/unread")
        .then((answer) => {
          if (live) useTeamUnreadStore.getState().setFromSummary(summaryFrom(answer));
        })
        .catch(() => undefined);
    };
    poll();
    const timer = setInterval(poll, UNREAD_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [team]);
}
