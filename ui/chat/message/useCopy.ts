import { useEffect, useRef, useState } from "react";

export const COPIED_MS = 1600;

// Writes a text to the clipboard; `copied` reads true for 1.6 s after a
// successful write. A failing write is logged and changes nothing.
export function useCopy(): { copied: boolean; copy: (text: string) => void } {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = (text: string) => {
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .then(() => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      })
      .catch((err) => console.warn("Copy failed:", err));
  };
  return { copied, copy };
}
