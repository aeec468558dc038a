// The settings dialog: seven tabs, the form fields it saves together and the
// footer with Save Settings. It stays mounted while hidden, so typed fields
// survive closing; every opening re-reads the stored settings.
import { useEffect, useRef, useState, type ComponentType, type ReactNode } from "react";
import { X } from "lucide-react";
import { useOverlay } from "../shared/overlayStack";
import { settingsCommands } from "./commands";
import { useSettingsStore } from "./settingsStore";
import { footerText, SETTINGS_TABS, useSettingsViewStore, type SettingsTabId } from "./settingsViewStore";
import { GeneralTab } from "./tabs/GeneralTab";
import { IntegrationsTab } from "./tabs/IntegrationsTab";
import { KnowledgeTab } from "./tabs/KnowledgeTab";
import { ModelsTab } from "./tabs/ModelsTab";
import { ProvidersTab } from "./tabs/ProvidersTab";
import { UsageTab } from "./tabs/UsageTab";
import { VoiceTab } from "./tabs/VoiceTab";

const TAB_VIEWS: Record<SettingsTabId, ComponentType<{ usageExtras?: ReactNode }>> = {
  general: GeneralTab,
  usage: UsageTab,
  models: ModelsTab,
  providers: ProvidersTab,
  knowledge: KnowledgeTab,
  voice: VoiceTab,
  integrations: IntegrationsTab,
};

// Each opening asks for the stored settings after a zero-delay timer; an
// answer that arrives after the view closed again is dropped.
function useOpeningRead(open: boolean) {
  useEffect(() => {
    if (!open) return;
    let live = true;
    const timer = setTimeout(() => {
      settingsCommands
        .getSettings()
        .then((settings) => {
          if (live && settings) useSettingsViewStore.getState().fillFromSettings(settings);
        })
        .catch((err) => console.error("Failed to load settings:", err));
    }, 0);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [open]);
}

export interface SettingsViewProps {
  open: boolean;
  onClose: () => void;
  // The account's and the workspace's panels the usage tab shows above the
  // provider status; the shell hands them in.
  usageExtras?: ReactNode;
}

interface TabsProps {
  tab: SettingsTabId;
  choose: (tab: SettingsTabId) => void;
}

// The tabs as a row of pills in the narrow layout.
function TabRow({ tab, choose }: TabsProps) {
  return (
    <nav aria-label="Settings tabs" className="flex gap-1.5 overflow-x-auto border-b border-border px-3 py-2 sm:hidden">
      {SETTINGS_TABS.map((t) => (
        <button
          key={t.id}
          type="button"
          aria-pressed={t.id === tab}
          onClick={() => choose(t.id)}
          className={`shrink-0 rounded-full border px-3 py-1 text-xs ${t.id === tab ? "border-primary bg-primary/15 text-primary" : "border-border"}`}
        >
          {t.label}
        </button>
      ))}
    </nav>
  );
}

// The tabs as a column with their blurbs in the wide layout.
function TabColumn({ tab, choose }: TabsProps) {
  return (
    <nav aria-label="Settings sections" className="hidden w-48 shrink-0 space-y-0.5 overflow-y-auto border-r border-border p-2 sm:block">
      {SETTINGS_TABS.map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          aria-selected={t.id === tab}
          data-testid={`settings-tab-${t.id}`}
          onClick={() => choose(t.id)}
          className={`block w-full rounded-md px-2.5 py-2 text-left ${t.id === tab ? "bg-primary/15 text-primary" : "hover:bg-secondary"}`}
        >
          <span className="block text-sm font-medium">{t.label}</span>
          {t.blurb && <span className="block text-[11px] text-muted-foreground">{t.blurb}</span>}
        </button>
      ))}
    </nav>
  );
}

function SettingsFooter() {
  const listedCount = useSettingsStore((s) => s.listedModels.length);
  const footerMessage = useSettingsViewStore((s) => s.footerMessage);
  const saved = useSettingsViewStore((s) => s.saved);
  return (
    <footer className="flex items-center justify-between gap-3 border-t border-border px-4 py-3">
      <span className="text-xs text-muted-foreground" data-testid="settings-footer">
        {footerText(footerMessage, listedCount)}
      </span>
      <button
        type="button"
        data-testid="save-settings"
        onClick={() => void useSettingsViewStore.getState().saveSettings()}
        className="rounded-md bg-primary px-4 py-1.5 text-sm font-medium text-primary-foreground"
      >
        {saved ? "Saved!" : "Save Settings"}
      </button>
    </footer>
  );
}

export function SettingsView({ open, onClose, usageExtras }: SettingsViewProps) {
  const [tab, setTab] = useState<SettingsTabId>("general");
  const taken = useRef(false);
  const frame = useRef<HTMLDivElement>(null);
  useOverlay(open, onClose, frame);
  if (!taken.current) {
    taken.current = true;
    useSettingsViewStore.getState().takeStoreValues();
  }

  useOpeningRead(open);
  useEffect(() => {
    if (open && tab === "knowledge") void useSettingsViewStore.getState().readRepoStatus();
  }, [open, tab]);

  const current = SETTINGS_TABS.find((t) => t.id === tab) ?? SETTINGS_TABS[0];
  const Body = TAB_VIEWS[current.id];
  return (
    <div ref={frame} data-testid="settings-view" hidden={!open} className={`fixed inset-0 z-50 ${open ? "flex" : "hidden"} items-center justify-center p-3`}>
      <button type="button" aria-label="Close settings backdrop" data-testid="settings-backdrop" className="absolute inset-0 bg-black/55" onClick={onClose} />
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Settings"
        className="glass-panel relative flex w-full max-w-[896px] flex-col overflow-hidden rounded-xl shadow-2xl"
        style={{ maxHeight: "92vh", height: "92vh" }}
      >
        <header className="flex items-start gap-3 border-b border-border px-4 py-3">
          <div className="min-w-0 flex-1">
            <h2 className="font-display text-lg font-bold">Settings</h2>
            <p className="text-xs text-muted-foreground" data-testid="settings-subtitle">
              {current.blurb ? `${current.label} · ${current.blurb}` : current.label}
            </p>
          </div>
          <button type="button" title="Close" aria-label="Close settings" onClick={onClose} className="rounded p-1 hover:bg-secondary">
            <X size={18} />
          </button>
        </header>
        <TabRow tab={tab} choose={setTab} />
        <div className="flex min-h-0 flex-1">
          <TabColumn tab={tab} choose={setTab} />
          <div className="min-w-0 flex-1 overflow-y-auto p-4" data-testid={`settings-body-${current.id}`}>
            {open && <Body usageExtras={usageExtras} />}
          </div>
        </div>
        <SettingsFooter />
      </div>
    </div>
  );
}
