// Small marks of the three model providers, drawn in the current colour.
import { Sparkles } from "lucide-react";

export type IconProvider = "openai" | "anthropic" | "google" | "auto";

interface Props {
  provider: IconProvider;
  size?: number;
  className?: string;
}

export function ProviderIcon({ provider, size = 16, className }: Props) {
  const common = { width: size, height: size, viewBox: "0 0 24 24", className, "aria-hidden": true, "data-provider": provider };
  if (provider === "auto") return <Sparkles size={size} className={className} aria-hidden data-provider="auto" />;
  if (provider === "anthropic") {
    return (
      <svg {...common} fill="currentColor">
        <path d="M13.8 4h3.3L23 20h-3.3zM7 4h3.4l5.9 16H13l-1.2-3.3H5.6L4.4 20H1zm-.4 9.9h4.2L8.7 8.1z" />
      </svg>
    );
  }
  if (provider === "google") {
    return (
      <svg {...common} fill="currentColor">
        <path d="M12 2c.4 5.3 4.7 9.6 10 10-5.3.4-9.6 4.7-10 10-.4-5.3-4.7-9.6-10-10 5.3-.4 9.6-4.7 10-10z" />
      </svg>
    );
  }
  return (
    <svg {...common} fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinejoin="round">
      <path d="M12 3.5l7.4 4.25v8.5L12 20.5l-7.4-4.25v-8.5z" />
      <path d="M12 8.2l3.3 1.9v3.8L12 15.8l-3.3-1.9v-3.8z" />
    </svg>
  );
}

// The icon of a listed model's provider or a custom model's engine.
export function iconForProvider(provider: string): IconProvider {
  if (provider === "anthropic" || provider === "claude") return "anthropic";
  if (provider === "google" || provider === "gemini") return "google";
  return "openai";
}
