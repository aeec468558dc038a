// The product logo from the embedded assets.
export type LogoRounding = "none" | "xl" | "2xl" | "full";

interface Props {
  size?: number;
  rounded?: LogoRounding;
  // Decorative unless asked otherwise; then its text is "Quenza".
  labelled?: boolean;
  className?: string;
}

const ROUNDING: Record<LogoRounding, string> = { none: "", xl: "rounded-xl", "2xl": "rounded-2xl", full: "rounded-full" };

export function Logo({ size = 32, rounded = "xl", labelled = false, className = "" }: Props) {
  return (
    <img
      src="/quenza-logo.png"
      width={size}
      height={size}
      alt={labelled ? "Quenza" : ""}
      aria-hidden={labelled ? undefined : true}
      draggable={false}
      className={`select-none ${ROUNDING[rounded]} ${className}`.trim()}
      style={{ width: size, height: size, userSelect: "none" }}
    />
  );
}
