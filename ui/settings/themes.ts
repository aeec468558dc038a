// The six visual themes: the table the user picks from, the names accepted
// for a stored theme, and how a theme is put on the document.

export type ThemeId = "atelier" | "obsidian" | "navy" | "harbor" | "carbon" | "editorial";

export interface ThemeOption {
  id: ThemeId;
  label: string;
  blurb: string;
  // Background, accent, text.
  swatches: readonly [string, string, string];
}

export const THEME_OPTIONS: readonly ThemeOption[] = [
  {
    id: "atelier",
    label: "Atelier",
    blurb: "Warm bronze on slate \u2014 matches the Quenza login",
    swatches: ["#0a0d12", "#c48c48", "#ede6da"],
  },
  {
    id: "obsidian",
    label: "Obsidian",
    blurb: "Deep slate with teal accent \u2014 focused knowledge work",
    swatches: ["#0b1220", "#14b8a6", "#e2e8f0"],
  },
  {
    id: "navy",
    label: "Navy Gold",
    blurb: "Deep navy with gold accents \u2014 polished and formal",
    swatches: ["#071428", "#c9a227", "#f1e9d2"],
  },
  {
    id: "harbor",
    label: "Harbor",
    blurb: "Ocean blue with seafoam \u2014 calm focus for long sessions",
    swatches: ["#061018", "#3d9ead", "#e6f2f4"],
  },
  {
    id: "carbon",
    label: "Carbon",
    blurb: "Neutral charcoal with soft coral \u2014 modern and sharp",
    swatches: ["#0c0c0e", "#e07a5f", "#eceae8"],
  },
  {
    id: "editorial",
    label: "Editorial",
    blurb: "Light surfaces with charcoal type \u2014 calm reading mode",
    swatches: ["#f7f4ef", "#0f766e", "#1c1917"],
  },
];

export const DEFAULT_THEME: ThemeId = "atelier";

// The local-storage key the document's preload reads before any script.
export const THEME_STORAGE_KEY = "quenza-theme";

const ALIASES: Record<string, ThemeId> = {
  atelier: "atelier",
  bronze: "atelier",
  warm: "atelier",
  navy: "navy",
  gold: "navy",
  quorvane: "navy",
  editorial: "editorial",
  light: "editorial",
  obsidian: "obsidian",
  dark: "obsidian",
  teal: "obsidian",
  harbor: "harbor",
  ocean: "harbor",
  sea: "harbor",
  carbon: "carbon",
  coral: "carbon",
  neutral: "carbon",
};

export function normalizeThemeId(value: unknown): ThemeId {
  const key = typeof value === "string" ? value.trim().toLowerCase() : "";
  return Object.prototype.hasOwnProperty.call(ALIASES, key) ? ALIASES[key] : DEFAULT_THEME;
}

export function isLightTheme(id: ThemeId): boolean {
  return id === "editorial";
}

export function applyThemeToDocument(id: ThemeId, root: HTMLElement = document.documentElement): void {
  root.setAttribute("data-theme", id);
  const light = isLightTheme(id);
  root.classList.remove(light ? "dark" : "light");
  root.classList.add(light ? "light" : "dark");
}
