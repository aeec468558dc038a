// Auto Mode or one pinned model: a button showing the current choice and a
// panel of every usable model, drawn above everything else.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type RefObject } from "react";
import { createPortal } from "react-dom";
import { Check, ChevronDown } from "lucide-react";
import type { ListedModel } from "./types";
import { useOverlay } from "../shared/overlayStack";
import { ProviderIcon, iconForProvider, type IconProvider } from "./ProviderIcon";
import { useSettingsStore, type CustomModelConfig } from "./settingsStore";

export interface PickerEntry {
  id: string;
  name: string;
  badge: string;
  description: string;
  icon: IconProvider;
}

export const AUTO_ENTRY: PickerEntry = {
  id: "auto",
  name: "Auto Mode",
  badge: "Recommended",
  description: "Uses every unlocked model \u2014 fast for FAQ, stronger for deep questions.",
  icon: "auto",
};

export function modelPickerEntries(listed: ListedModel[], custom: CustomModelConfig[]): PickerEntry[] {
  return [
    AUTO_ENTRY,
    ...listed.map((m) => ({ id: m.id, name: m.name, badge: m.badge, description: m.description, icon: iconForProvider(m.provider) })),
    ...custom.map((m) => ({
      id: m.id,
      name: m.name,
      badge: m.provider,
      description: m.description || `Custom model (${m.modelId})`,
      icon: iconForProvider(m.provider),
    })),
  ];
}

export const PANEL_WIDTH = 288;
const WINDOW_MARGIN = 10;
const GAP = 8;

// Right edge at the button's, left edge never closer than 10 px to the
// window's; 8 px below the button, or above it anchored by its bottom edge.
export function panelPosition(button: DOMRect, direction: "down" | "up", viewportHeight: number): CSSProperties {
  const left = Math.max(WINDOW_MARGIN, button.right - PANEL_WIDTH);
  return direction === "up"
    ? { position: "fixed", left, bottom: viewportHeight - button.top + GAP, width: PANEL_WIDTH }
    : { position: "fixed", left, top: button.bottom + GAP, width: PANEL_WIDTH };
}

interface Props {
  compact?: boolean;
  direction?: "down" | "up";
}

interface PanelProps {
  panelRef: RefObject<HTMLDivElement | null>;
  style: CSSProperties;
  entries: PickerEntry[];
  current: PickerEntry;
  noModels: boolean;
  choose: (id: string) => void;
}

function EntryOption({ entry, selected, choose }: { entry: PickerEntry; selected: boolean; choose: (id: string) => void }) {
  return (
    <li>
      <button
        type="button"
        role="option"
        aria-selected={selected}
        data-entry-id={entry.id}
        onClick={() => choose(entry.id)}
        className={`flex w-full items-start gap-2 rounded-md px-2 py-1.5 text-left hover:bg-primary/10 ${
          selected ? "bg-primary/10" : ""
        }`}
      >
        <ProviderIcon provider={entry.icon} size={16} className="mt-0.5 shrink-0" />
        <span className="min-w-0 flex-1">
          <span className="flex items-center gap-2">
            <span className="truncate text-sm font-medium">{entry.name}</span>
            {selected ? (
              <Check size={14} aria-label="Current" className="shrink-0 text-primary" />
            ) : (
              <span className="shrink-0 rounded bg-muted px-1.5 text-[10px] text-muted-foreground">{entry.badge}</span>
            )}
          </span>
          <span className="line-clamp-2 text-xs text-muted-foreground">{entry.description}</span>
        </span>
      </button>
    </li>
  );
}

function ModelPanel({ panelRef, style, entries, current, noModels, choose }: PanelProps) {
  return (
    <div
      ref={panelRef}
      role="dialog"
      aria-label="Model & Agent Mode"
      data-testid="model-mode-panel"
      style={{ ...style, zIndex: 2147483000 }}
      className="glass-panel rounded-lg p-2 text-popover-foreground shadow-2xl"
    >
      <div className="px-2 pb-1 pt-1 text-xs font-semibold uppercase tracking-wide text-muted-foreground">
        Model &amp; Agent Mode
      </div>
      {noModels && (
        <p className="px-2 pb-2 text-xs text-muted-foreground">Add API keys in Settings → Providers to unlock models.</p>
      )}
      <ul role="listbox" className="max-h-64 overflow-y-auto" aria-label="Models">
        {entries.map((entry) => (
          <EntryOption key={entry.id} entry={entry} selected={entry.id === current.id} choose={choose} />
        ))}
      </ul>
    </div>
  );
}

// The panel's open state and place: under (or above) the button, kept there
// while the window resizes; a press outside both closes it.
function usePickerPanel(direction: "down" | "up") {
  const [open, setOpen] = useState(false);
  const [style, setStyle] = useState<CSSProperties>({});
  const buttonRef = useRef<HTMLButtonElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  useOverlay(open, () => setOpen(false), panelRef);

  const place = useCallback(() => {
    const rect = buttonRef.current?.getBoundingClientRect();
    if (rect) setStyle(panelPosition(rect, direction, window.innerHeight));
  }, [direction]);

  useLayoutEffect(() => {
    if (open) place();
  }, [open, place]);

  useEffect(() => {
    if (!open) return;
    const onPress = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && (buttonRef.current?.contains(target) || panelRef.current?.contains(target))) return;
      setOpen(false);
    };
    document.addEventListener("pointerdown", onPress);
    window.addEventListener("resize", place);
    return () => {
      document.removeEventListener("pointerdown", onPress);
      window.removeEventListener("resize", place);
    };
  }, [open, place]);
  return { open, setOpen, style, buttonRef, panelRef };
}

export function ModelModePicker({ compact = false, direction = "down" }: Props) {
  const agentMode = useSettingsStore((s) => s.agentMode);
  const listedModels = useSettingsStore((s) => s.listedModels);
  const customModels = useSettingsStore((s) => s.customModels);
  const setAgentMode = useSettingsStore((s) => s.setAgentMode);
  const { open, setOpen, style, buttonRef, panelRef } = usePickerPanel(direction);

  const entries = modelPickerEntries(listedModels, customModels);
  const current = entries.find((e) => e.id === agentMode) ?? AUTO_ENTRY;
  const noModels = listedModels.length === 0 && customModels.length === 0;

  const choose = (id: string) => {
    setOpen(false);
    void setAgentMode(id);
  };

  return (
    <>
      <button
        ref={buttonRef}
        type="button"
        title="Select Auto Mode or a pinned model"
        aria-haspopup="listbox"
        aria-expanded={open}
        data-testid="model-mode-button"
        onClick={() => setOpen((v) => !v)}
        className={`inline-flex items-center gap-2 rounded-md border border-border bg-secondary/60 text-secondary-foreground hover:bg-secondary ${
          compact ? "px-2 py-1 text-xs" : "px-3 py-1.5 text-sm"
        }`}
      >
        <ProviderIcon provider={current.icon} size={compact ? 14 : 16} />
        <span className="max-w-[12rem] truncate">{current.name}</span>
        <ChevronDown size={compact ? 12 : 14} aria-hidden className="opacity-70" />
      </button>
      {open &&
        createPortal(
          <ModelPanel panelRef={panelRef} style={style} entries={entries} current={current} noModels={noModels} choose={choose} />,
          document.body,
        )}
    </>
  );
}
