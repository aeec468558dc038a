// The frame the knowledge dialogs share: a darkened backdrop labelled
// "Close", the centred panel, and the header's close button. Escape closes
// it like the backdrop does.
import { useRef, type ReactNode } from "react";
import { X } from "lucide-react";
import { useOverlay } from "./overlayStack";

interface ModalProps {
  testId: string;
  label: string;
  // Called by the backdrop and Escape; nothing happens while `locked`.
  onClose: () => void;
  locked?: boolean;
  className?: string;
  children: ReactNode;
}

export function Modal({ testId, label, onClose, locked = false, className = "max-w-lg", children }: ModalProps) {
  const frame = useRef<HTMLDivElement>(null);
  const close = () => {
    if (!locked) onClose();
  };
  useOverlay(true, close, frame);
  return (
    <div ref={frame} className="fixed inset-0 z-[60] flex items-center justify-center p-4" data-testid={testId}>
      <button type="button" aria-label="Close" className="absolute inset-0 bg-black/50" onClick={close} />
      <div role="dialog" aria-modal="true" aria-label={label} className={`glass-panel relative flex max-h-[92vh] w-full flex-col rounded-xl p-5 shadow-2xl ${className}`}>
        {children}
      </div>
    </div>
  );
}

export function ModalHeader({ title, subtitle, kicker, onClose, locked = false }: { title: string; subtitle?: string; kicker?: string; onClose: () => void; locked?: boolean }) {
  return (
    <div className="flex items-start gap-3">
      <div className="flex-1">
        {kicker && <div className="text-xs font-semibold uppercase tracking-wide text-primary">{kicker}</div>}
        <h2 className="font-display text-lg font-semibold">{title}</h2>
        {subtitle && <p className="text-xs text-muted-foreground">{subtitle}</p>}
      </div>
      <button type="button" title="Close dialog" aria-label="Close dialog" disabled={locked} className="rounded p-1 hover:bg-secondary disabled:opacity-50" onClick={onClose}>
        <X size={16} />
      </button>
    </div>
  );
}
