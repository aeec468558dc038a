// The application shell: header, sidebar, main area and knowledge panel,
// the start-up sequence of the signed-in workspace and the global overlays.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { BookOpen, MoreHorizontal, PanelLeftClose, PanelLeftOpen, Plus, Settings } from "lucide-react";
import { AdminConsole, PrivacyData } from "../account";
import { useOrgSessionStore } from "../shared/orgSession";
import { isBusinessAudience, isCompanyKnowledgeVisible } from "../shared/workspace";
import { useConversationStore } from "../shared/conversationStore";
import { ChatView } from "../chat";
import { AddProjectDialog, AlreadySharedHost, BusinessUploadDialog, KnowledgePanel, type PanelViews } from "../knowledge";
import { useProjectStore } from "../shared/projectStore";
import { SettingsView, useSettingsStore, THEME_OPTIONS } from "../settings";
import { loadProjectConversations, newConversation, openAddProjectOrUpload, openKnowledgePanel } from "./actions";
import { Sidebar } from "./Sidebar";
import { installAppMenu, type AppMenuHandlers } from "./appMenu";
import { layoutModeFor, useLayoutStore, type LayoutMode } from "../shared/layoutStore";
import { Logo } from "../shared/Logo";
import { enterMode, keepColumnsApart, makeRoom } from "./panelRoom";
import { runWorkspaceStartup } from "./startup";
import { rememberPlace } from "./lastPlace";
import { GroupingNotice, KnowledgeStorage, TeamChat, TopicsPanel, businessUploadVault, copyToVaultInBackground } from "../team";
import { JournalView } from "../journal";
import { UpdateNotice } from "./UpdateNotice";
import { WelcomeView } from "./WelcomeView";
import { useOverlay } from "../shared/overlayStack";

// The knowledge panel's tabs that other features fill.
const PANEL_VIEWS: PanelViews = {
  team: <TeamChat />,
  topics: <TopicsPanel />,
  journal: (projectId) => <JournalView projectId={projectId} onSaved={copyToVaultInBackground} />,
};

const USAGE_EXTRAS = (
  <>
    <KnowledgeStorage />
    <PrivacyData />
  </>
);

export function menuHandlers(): AppMenuHandlers {
  return {
    onNewConversation: () => void newConversation(),
    onAddProject: openAddProjectOrUpload,
    onOpenSettings: () => useLayoutStore.getState().openSettings(),
    onToggleSidebar: () => useLayoutStore.getState().toggleLeftSidebar(),
    onToggleKnowledge: () => {
      const layout = useLayoutStore.getState();
      layout.setRightPanelOpen(!layout.rightPanelOpen);
    },
    onOpenMemory: () => openKnowledgePanel("memory"),
    onOpenAnalyze: () => openKnowledgePanel(isBusinessAudience(useOrgSessionStore.getState().session) ? "memory" : "analysis"),
    onOpenCompanyKb: () => {
      const session = useOrgSessionStore.getState().session;
      if (isBusinessAudience(session) || !isCompanyKnowledgeVisible(session)) return;
      openKnowledgePanel("company-kb");
    },
  };
}

// Runs the start-up sequence on mount and whenever hydration, the
// organisation or the workspace kind changes; a new run cancels the old.
function useWorkspaceStartup() {
  const hydrated = useOrgSessionStore((s) => s.hydrated);
  const orgId = useOrgSessionStore((s) => s.session?.orgId);
  const segment = useOrgSessionStore((s) => s.session?.segment);
  useEffect(() => {
    if (!hydrated) return;
    const run = { cancelled: false };
    void runWorkspaceStartup(useOrgSessionStore.getState().session, run);
    return () => {
      run.cancelled = true;
    };
  }, [hydrated, orgId, segment]);
}

function useLayoutMode() {
  useEffect(() => {
    let previous: LayoutMode | null = null;
    const update = () => {
      const mode = layoutModeFor(window.innerWidth);
      const entering = enterMode(previous, mode);
      if (entering) useLayoutStore.setState(entering);
      const layout = useLayoutStore.getState();
      if (mode !== layout.layoutMode) layout.setLayoutMode(mode);
      // A window made smaller with both columns open.
      const current = useLayoutStore.getState();
      const room = makeRoom(current, current, window.innerWidth);
      if (room) useLayoutStore.setState(room);
      previous = mode;
    };
    const stopKeeping = keepColumnsApart();
    update();
    window.addEventListener("resize", update);
    return () => {
      window.removeEventListener("resize", update);
      stopKeeping();
    };
  }, []);
}

// The settings view mounts on the first idle moment (at most 1.2 s), after
// 400 ms without idle callbacks, or at once when opened; then it stays.
function useDeferredMount(openNow: boolean): boolean {
  const [mounted, setMounted] = useState(false);
  useEffect(() => {
    if (mounted) return;
    const w = window as Window & {
      requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number;
      cancelIdleCallback?: (id: number) => void;
    };
    if (w.requestIdleCallback) {
      const id = w.requestIdleCallback(() => setMounted(true), { timeout: 1200 });
      return () => w.cancelIdleCallback?.(id);
    }
    const timer = setTimeout(() => setMounted(true), 400);
    return () => clearTimeout(timer);
  }, [mounted]);
  return mounted || openNow;
}

function HeaderButton(props: { title: string; onClick: () => void; children: ReactNode; active?: boolean; testId?: string }) {
  return (
    <button
      type="button"
      title={props.title}
      aria-label={props.title}
      data-testid={props.testId}
      onClick={props.onClick}
      className={`inline-flex h-8 items-center gap-1.5 rounded-md px-2 text-sm hover:bg-secondary ${
        props.active ? "bg-primary/15 text-primary" : "text-foreground/90"
      }`}
    >
      {props.children}
    </button>
  );
}

function MoreMenu({ onClose, onAdminConsole }: { onClose: () => void; onAdminConsole: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const visualTheme = useSettingsStore((s) => s.visualTheme);
  const setVisualTheme = useSettingsStore((s) => s.setVisualTheme);
  const session = useOrgSessionStore((s) => s.session);
  const isAdmin = useOrgSessionStore((s) => s.isAdmin);
  const logout = useOrgSessionStore((s) => s.logout);
  useOverlay(true, onClose, ref);

  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node | null;
      if (target && ref.current?.contains(target)) return;
      onClose();
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [onClose]);

  return (
    <div ref={ref} role="menu" data-testid="more-menu" className="glass-panel absolute right-0 top-10 z-50 w-60 rounded-lg p-2 shadow-2xl">
      <div className="px-1 pb-1 text-xs font-semibold uppercase tracking-wide text-muted-foreground">Theme</div>
      <div className="grid grid-cols-3 gap-1.5">
        {THEME_OPTIONS.map((theme) => (
          <button
            key={theme.id}
            type="button"
            title={theme.blurb}
            data-theme-id={theme.id}
            data-active={theme.id === visualTheme}
            onClick={() => void setVisualTheme(theme.id)}
            className={`flex flex-col items-center gap-1 rounded-md border p-1.5 text-[11px] ${
              theme.id === visualTheme ? "border-primary bg-primary/10" : "border-border hover:border-primary/40"
            }`}
          >
            <span className="flex gap-0.5">
              {theme.swatches.map((colour) => (
                <span key={colour} className="h-3 w-3 rounded-full border border-black/20" style={{ background: colour }} />
              ))}
            </span>
            {theme.label}
          </button>
        ))}
      </div>
      <div className="mt-2 border-t border-border pt-1">
        {isAdmin() && (
          <button type="button" role="menuitem" className="block w-full rounded px-2 py-1.5 text-left text-sm hover:bg-secondary" onClick={() => { onClose(); onAdminConsole(); }}>
            Admin console
          </button>
        )}
        {session && (
          <button type="button" role="menuitem" className="block w-full rounded px-2 py-1.5 text-left text-sm hover:bg-secondary" onClick={() => { onClose(); void logout(); }}>
            Sign out
          </button>
        )}
      </div>
    </div>
  );
}

// The effects of where the user is: the app menu follows the audience, an
// opened project's conversations load, and the place is remembered.
function useShellPlace() {
  const session = useOrgSessionStore((s) => s.session);
  const audience = session?.audience;
  const activeProjectId = useProjectStore((s) => s.activeProjectId);
  const activeConversationId = useConversationStore((s) => s.activeConversationId);

  useEffect(() => {
    installAppMenu(menuHandlers());
  }, [audience]);

  useEffect(() => {
    if (activeProjectId) void loadProjectConversations(activeProjectId);
  }, [activeProjectId]);

  const orgId = session?.orgId;
  useEffect(() => {
    if (orgId && activeProjectId) rememberPlace(orgId, { projectId: activeProjectId, conversationId: activeConversationId });
  }, [orgId, activeProjectId, activeConversationId]);
}

interface ColumnLayout {
  compact: boolean;
  open: boolean;
  // The width docked beside the main area, and floating over it.
  docked: string;
  floating: string;
  side: "left" | "right";
}

function columnProps({ compact, open, docked, floating, side }: ColumnLayout) {
  return compact
    ? {
        className: `absolute top-0 bottom-0 ${side === "left" ? "left-0" : "right-0"} z-30 transition-[width] duration-150 overflow-hidden glass-panel`,
        style: { width: open ? floating : 0, pointerEvents: open ? undefined : ("none" as const) },
      }
    : {
        className: "relative shrink-0 transition-[width] duration-150 overflow-hidden",
        style: { width: open ? docked : 0, pointerEvents: open ? undefined : ("none" as const) },
      };
}

interface ShellHeaderProps {
  productName: string;
  subtitle: string;
  hasProject: boolean;
  onAdminConsole: () => void;
}

function ShellHeader({ productName, subtitle, hasProject, onAdminConsole }: ShellHeaderProps) {
  const layout = useLayoutStore();
  const [moreOpen, setMoreOpen] = useState(false);
  return (
    <header className="glass-header relative z-40 flex h-12 shrink-0 items-center gap-2 px-2">
      <HeaderButton
        title={layout.leftSidebarCollapsed ? "Expand sidebar" : "Collapse sidebar"}
        onClick={layout.toggleLeftSidebar}
        testId="sidebar-toggle"
      >
        {layout.leftSidebarCollapsed ? <PanelLeftOpen size={16} /> : <PanelLeftClose size={16} />}
      </HeaderButton>
      <Logo size={32} className="hidden sm:block" />
      <div className="min-w-0 leading-tight">
        <div className="truncate font-display text-sm font-bold" data-testid="header-product">{productName}</div>
        <div className="truncate text-xs text-muted-foreground" data-testid="header-subtitle">{subtitle}</div>
      </div>
      <div className="relative ml-auto flex items-center gap-1">
        <HeaderButton title="New conversation (Ctrl+N)" onClick={() => void newConversation()} testId="new-chat">
          <Plus size={16} />
          <span className="hidden md:inline">New chat</span>
        </HeaderButton>
        {hasProject && (
          <HeaderButton
            title={layout.rightPanelOpen ? "Close knowledge panel" : "Open knowledge panel"}
            onClick={layout.toggleRightPanel}
            active={layout.rightPanelOpen}
            testId="knowledge-toggle"
          >
            <BookOpen size={16} />
            <span className="hidden sm:inline">Knowledge</span>
          </HeaderButton>
        )}
        <HeaderButton title="Settings (Ctrl+,)" onClick={layout.openSettings} testId="open-settings">
          <Settings size={16} />
          <span className="hidden md:inline">Settings</span>
        </HeaderButton>
        <HeaderButton title="More" onClick={() => setMoreOpen((v) => !v)} testId="more">
          <MoreHorizontal size={16} />
        </HeaderButton>
        {moreOpen && <MoreMenu onClose={() => setMoreOpen(false)} onAdminConsole={onAdminConsole} />}
      </div>
    </header>
  );
}

// The overlays in stacking order: add-project and business upload dialogs,
// the already-shared dialog, the settings view, the admin console.
function ShellOverlays({ adminOpen, onAdminClose }: { adminOpen: boolean; onAdminClose: () => void }) {
  const layout = useLayoutStore();
  const settingsMounted = useDeferredMount(layout.settingsOpen);
  return (
    <>
      {layout.addProjectModalOpen && <AddProjectDialog />}
      {layout.businessUploadModalOpen && <BusinessUploadDialog vault={businessUploadVault} />}
      <AlreadySharedHost />
      {settingsMounted && <SettingsView open={layout.settingsOpen} onClose={layout.closeSettings} usageExtras={USAGE_EXTRAS} />}
      <AdminConsole open={adminOpen} onClose={onAdminClose} />
    </>
  );
}

export function AppShell() {
  useWorkspaceStartup();
  useLayoutMode();

  const session = useOrgSessionStore((s) => s.session);
  const projects = useProjectStore((s) => s.projects);
  const activeProjectId = useProjectStore((s) => s.activeProjectId);
  const conversations = useConversationStore((s) => s.conversations);
  const activeConversationId = useConversationStore((s) => s.activeConversationId);
  const layout = useLayoutStore();
  const [adminOpen, setAdminOpen] = useState(false);
  useShellPlace();

  const compact = layout.layoutMode !== "wide";
  const sidebarOpen = !layout.leftSidebarCollapsed;
  const panelOpen = layout.rightPanelOpen && !!activeProjectId;
  const productName = session?.branding?.productName || "Quenza";
  const activeProject = projects.find((p) => p.id === activeProjectId);
  const subtitle = activeProjectId
    ? (activeProject?.name ?? "Project")
    : session?.branding?.companyName || "Knowledge Assistant";
  const activeConversation = conversations.find((c) => c.id === activeConversationId);

  const sidebar = columnProps({ compact, open: sidebarOpen, docked: "min(268px, 85vw)", floating: "min(280px, 88vw)", side: "left" });
  const panel = columnProps({ compact, open: panelOpen, docked: "min(360px, 92vw)", floating: "min(380px, 94vw)", side: "right" });
  // Floating columns are drawers: Escape closes the one opened last, as it
  // closes the other overlays.
  const sidebarBox = useRef<HTMLElement>(null);
  const panelBox = useRef<HTMLElement>(null);
  useOverlay(compact && sidebarOpen, () => useLayoutStore.getState().setLeftSidebarCollapsed(true), sidebarBox);
  useOverlay(compact && panelOpen, () => useLayoutStore.getState().setRightPanelOpen(false), panelBox);

  return (
    <div className="app-mesh flex h-full w-full flex-col" data-testid="app-shell" data-layout-mode={layout.layoutMode}>
      <ShellHeader productName={productName} subtitle={subtitle} hasProject={!!activeProjectId} onAdminConsole={() => setAdminOpen(true)} />

      <UpdateNotice />
      <GroupingNotice />

      <div className="relative flex min-h-0 flex-1">
        <aside ref={sidebarBox} aria-label="Sidebar" data-testid="sidebar" data-open={sidebarOpen} {...sidebar}>
          <Sidebar />
        </aside>
        <main className="relative min-w-0 flex-1" data-testid="main-area">
          {activeConversation ? (
            <ChatView conversationId={activeConversation.id} />
          ) : (
            <WelcomeView />
          )}
        </main>
        <aside ref={panelBox} aria-label="Knowledge panel" data-testid="knowledge-panel" data-open={panelOpen} {...panel}>
          {panelOpen && <KnowledgePanel views={PANEL_VIEWS} />}
        </aside>
        {compact && (sidebarOpen || panelOpen) && (
          <button
            type="button"
            aria-label="Close panels"
            data-testid="close-panels"
            className="absolute inset-0 z-20 bg-black/45"
            onClick={() => {
              layout.setLeftSidebarCollapsed(true);
              layout.setRightPanelOpen(false);
            }}
          />
        )}
      </div>

      <ShellOverlays adminOpen={adminOpen} onAdminClose={() => setAdminOpen(false)} />
    </div>
  );
}
