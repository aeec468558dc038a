// Small building blocks the settings tabs share: a titled section, a
// switch, a labelled text field and a status chip.
import type { ReactNode } from "react";
import { useSettingsViewStore, type SettingsForm } from "../settingsViewStore";

export function Section(props: { title: string; hint?: ReactNode; children?: ReactNode; testId?: string }) {
  return (
    <section className="space-y-3 rounded-lg border border-border p-4" data-testid={props.testId}>
      <div>
        <h3 className="font-semibold">{props.title}</h3>
        {props.hint !== undefined && <p className="text-xs text-muted-foreground">{props.hint}</p>}
      </div>
      {props.children}
    </section>
  );
}

export function Switch(props: { checked: boolean; onChange: (value: boolean) => void; label: string; title?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.checked}
      aria-label={props.label}
      title={props.title}
      onClick={() => props.onChange(!props.checked)}
      className={`relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors ${
        props.checked ? "bg-primary" : "bg-secondary"
      }`}
    >
      <span className={`inline-block h-5 w-5 rounded-full bg-white shadow transition-transform ${props.checked ? "translate-x-5" : "translate-x-0.5"}`} />
    </button>
  );
}

export const inputClass = "w-full rounded-md border border-border bg-background px-2 py-1.5 text-sm";

// A text field bound to one of the view's form fields; secret ones are
// masked and never offered to the browser's autofill.
export function FormField(props: {
  field: keyof SettingsForm;
  label?: string;
  placeholder?: string;
  secret?: boolean;
  type?: string;
}) {
  const value = useSettingsViewStore((s) => s.form[props.field]);
  const setField = useSettingsViewStore((s) => s.setField);
  const input = (
    <input
      className={inputClass}
      type={props.secret ? "password" : (props.type ?? "text")}
      autoComplete="off"
      spellCheck={false}
      aria-label={props.label ?? props.placeholder}
      data-testid={`field-${props.field}`}
      placeholder={props.placeholder}
      value={value}
      onChange={(e) => setField(props.field, e.target.value)}
    />
  );
  if (!props.label) return input;
  return (
    <label className="block space-y-1 text-sm">
      <span className="text-xs font-medium text-muted-foreground">{props.label}</span>
      {input}
    </label>
  );
}

export function Chip(props: { children: ReactNode; tone?: "ok" | "muted" | "warn"; title?: string }) {
  const tone =
    props.tone === "ok"
      ? "border-emerald-500/40 text-success"
      : props.tone === "warn"
        ? "border-amber-500/40 text-warning"
        : "border-border text-muted-foreground";
  return (
    <span title={props.title} className={`inline-flex items-center rounded-full border px-2 py-0.5 text-[11px] ${tone}`}>
      {props.children}
    </span>
  );
}
