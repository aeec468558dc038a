/** @type {import('tailwindcss').Config} */
// Colour names resolve to the theme tokens of index.css, so `bg-primary/10`
// and the like follow the active theme.
const token = (name) => `hsl(var(--${name}) / <alpha-value>)`;

// Status texts (errors, warnings, success and info lines) use the palette's
// names in the views, but a fixed red or amber cannot be readable on a dark
// and a light theme at once: as text colours every shade of a family
// resolves to that family's status token of the active theme.
const SHADES = [50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 950];
const statusText = (name) => Object.fromEntries(SHADES.map((shade) => [shade, token(name)]));
const STATUS_TEXT = {
  red: statusText("danger-text"),
  rose: statusText("danger-text"),
  amber: statusText("warning-text"),
  yellow: statusText("warning-text"),
  orange: statusText("warning-text"),
  emerald: statusText("success-text"),
  green: statusText("success-text"),
  sky: statusText("info-text"),
  blue: statusText("info-text"),
};

export default {
  content: [
    "./index.html",
    "./*.{ts,tsx}",
    "./{shell,api,util,chat,talk,knowledge,journal,account,team,settings}/**/*.{ts,tsx}",
  ],
  theme: {
    extend: {
      colors: {
        border: token("border"),
        input: token("input"),
        ring: token("ring"),
        background: token("background"),
        foreground: token("foreground"),
        primary: { DEFAULT: token("primary"), foreground: token("primary-foreground") },
        secondary: { DEFAULT: token("secondary"), foreground: token("secondary-foreground") },
        muted: { DEFAULT: token("muted"), foreground: token("muted-foreground") },
        accent: { DEFAULT: token("accent"), foreground: token("accent-foreground") },
        destructive: { DEFAULT: token("destructive"), foreground: token("destructive-foreground") },
        card: { DEFAULT: token("card"), foreground: token("card-foreground") },
        popover: { DEFAULT: token("popover"), foreground: token("popover-foreground") },
        surface: { elevated: token("surface-elevated") },
      },
      textColor: STATUS_TEXT,
      borderRadius: {
        lg: "var(--radius)",
        md: "calc(var(--radius) - 2px)",
        sm: "calc(var(--radius) - 4px)",
      },
      width: {
        sidebar: "var(--sidebar-width)",
        "right-panel": "var(--right-panel-width)",
      },
      fontFamily: {
        sans: ["Sora", "Segoe UI", "system-ui", "sans-serif"],
        mono: ["IBM Plex Mono", "JetBrains Mono", "ui-monospace", "monospace"],
        display: ["Fraunces Variable", "Fraunces", "Georgia", "serif"],
      },
    },
  },
  plugins: [],
};
