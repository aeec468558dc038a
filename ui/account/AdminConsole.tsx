// The administration console: a dialog over the main window for the
// organisation's admins and teachers, with its members, vault, usage and
// branding tabs.
import { useRef, useState, type ComponentType } from "react";
import { BarChart3, Building2, Lock, LogOut, Palette, Users, X } from "lucide-react";
import { BrandingTab } from "./BrandingTab";
import { MembersTab } from "./MembersTab";
import { useOrgSessionStore } from "../shared/orgSession";
import { PrivacyData } from "./PrivacyData";
import { KnowledgeStorage, VaultPanel } from "../team";
import { useOverlay } from "../shared/overlayStack";

export type AdminTabId = "members" | "vault" | "usage" | "branding";

export const ADMIN_TABS: ReadonlyArray<{ id: AdminTabId; label: string; blurb?: string; icon: ComponentType<{ size?: number }> }> = [
  { id: "members", label: "Members", blurb: "Invite & roles", icon: Users },
  { id: "vault", label: "Vault", blurb: "Encrypted knowledge", icon: Lock },
  { id: "usage", label: "Usage", icon: BarChart3 },
  { id: "branding", label: "Branding", blurb: "Voice identity", icon: Palette },
];

export const adminTab = (id: string) => ADMIN_TABS.find((t) => t.id === id) ?? ADMIN_TABS[0];

function UsageOverview() {
  return (
    <div className="space-y-4">
      <h3 className="font-semibold">Usage overview</h3>
      <KnowledgeStorage />
      <PrivacyData />
    </div>
  );
}

interface TabButtonProps {
  tab: (typeof ADMIN_TABS)[number];
  pill: boolean;
  current: boolean;
  choose: (id: AdminTabId) => void;
}

// A tab as a pill in the narrow layout's row, or with its blurb in the
// wide layout's column.
function TabButton({ tab: t, pill, current, choose }: TabButtonProps) {
  const Icon = t.icon;
  const look = current ? "bg-primary/15 text-foreground" : "text-muted-foreground hover:bg-secondary";
  return (
    <button
      type="button"
      role="tab"
      aria-selected={current}
      data-tab={t.id}
      onClick={() => choose(t.id)}
      className={pill ? `flex shrink-0 items-center gap-1.5 rounded-full px-3 py-1 text-sm ${look}` : `flex w-full items-start gap-2 rounded-md px-2 py-2 text-left ${look}`}
    >
      <Icon size={16} />
      {pill ? (
        t.label
      ) : (
        <span>
          <span className="block text-sm">{t.label}</span>
          {t.blurb && <span className="block text-xs text-muted-foreground">{t.blurb}</span>}
        </span>
      )}
    </button>
  );
}

export function AdminConsole({ open, onClose }: { open: boolean; onClose: () => void }) {
  const session = useOrgSessionStore((s) => s.session);
  const isAdmin = useOrgSessionStore((s) => s.isAdmin);
  const logout = useOrgSessionStore((s) => s.logout);
  // Kept while the shell lives, so the console reopens on the last tab.
  const [tabId, setTabId] = useState<string>("members");
  const frame = useRef<HTMLDivElement>(null);
  const shown = open && !!session && isAdmin();
  useOverlay(shown, onClose, frame);
  if (!shown) return null;
  const tab = adminTab(tabId);

  const signOut = async () => {
    await logout();
    onClose();
  };

  return (
    <div ref={frame} data-testid="admin-console" className="fixed inset-0 z-[70] flex items-end justify-center bg-black/60 sm:items-center sm:p-4">
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Admin console"
        className="glass-panel flex max-h-[92vh] w-full max-w-[768px] flex-col overflow-hidden rounded-t-2xl bg-background shadow-2xl sm:rounded-2xl"
      >
        <header className="flex items-center gap-3 border-b border-border px-4 py-3">
          <Building2 size={20} />
          <div className="min-w-0 flex-1">
            <h2 className="truncate font-semibold">Admin · {session.orgName}</h2>
            <p data-testid="admin-subtitle" className="truncate text-xs text-muted-foreground">
              {session.userEmail} · {tab.label}
            </p>
          </div>
          <button type="button" onClick={onClose} className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-sm hover:bg-secondary">
            <X size={16} /> Close
          </button>
        </header>
        <div className="flex min-h-0 flex-1 flex-col sm:flex-row">
          <nav role="tablist" className="flex gap-2 overflow-x-auto border-b border-border px-3 py-2 sm:hidden">
            {ADMIN_TABS.map((t) => (
              <TabButton key={t.id} tab={t} pill current={t.id === tab.id} choose={setTabId} />
            ))}
          </nav>
          <nav role="tablist" className="hidden w-44 shrink-0 flex-col gap-1 border-r border-border p-2 sm:flex">
            {ADMIN_TABS.map((t) => (
              <TabButton key={t.id} tab={t} pill={false} current={t.id === tab.id} choose={setTabId} />
            ))}
          </nav>
          <main className="min-h-0 flex-1 overflow-y-auto p-4">
            {tab.id === "members" && <MembersTab />}
            {tab.id === "vault" && <VaultPanel />}
            {tab.id === "usage" && <UsageOverview />}
            {tab.id === "branding" && <BrandingTab />}
          </main>
        </div>
        <footer className="flex justify-end border-t border-border px-4 py-2">
          <button type="button" onClick={() => void signOut()} className="inline-flex items-center gap-1.5 rounded-md px-2 py-1 text-sm hover:bg-secondary">
            <LogOut size={14} /> Sign out
          </button>
        </footer>
      </div>
    </div>
  );
}
