// Small pieces of the sign-in screen: the two-way switch, Google's mark,
// the server's status line and the form's error line.
import { serverLabel, statusLine } from "./signIn";
import { serverInUse, useSignIn } from "./signInStore";

export function GoogleMark() {
  return (
    <svg width="16" height="16" viewBox="0 0 48 48" aria-hidden="true">
      <path fill="#FFC107" d="M43.6 20.5H42V20H24v8h11.3C33.7 32.7 29.2 36 24 36c-6.6 0-12-5.4-12-12s5.4-12 12-12c3.1 0 5.8 1.2 7.9 3.1l5.7-5.7C34 6.1 29.3 4 24 4 12.9 4 4 12.9 4 24s8.9 20 20 20 20-8.9 20-20c0-1.3-.1-2.4-.4-3.5z" />
      <path fill="#FF3D00" d="M6.3 14.7l6.6 4.8C14.7 15.1 19 12 24 12c3.1 0 5.8 1.2 7.9 3.1l5.7-5.7C34 6.1 29.3 4 24 4 16.3 4 9.7 8.3 6.3 14.7z" />
      <path fill="#4CAF50" d="M24 44c5.2 0 9.9-2 13.4-5.2l-6.2-5.2C29.2 35.1 26.7 36 24 36c-5.2 0-9.6-3.3-11.3-8l-6.5 5C9.5 39.6 16.2 44 24 44z" />
      <path fill="#1976D2" d="M43.6 20.5H42V20H24v8h11.3c-.8 2.2-2.2 4.2-4.1 5.6l6.2 5.2C37 39.2 44 34 44 24c0-1.3-.1-2.4-.4-3.5z" />
    </svg>
  );
}

export function Switch<T extends string>(props: { value: T; options: Array<[T, string]>; onChange: (v: T) => void; label?: string }) {
  return (
    <div role="group" aria-label={props.label} className="flex rounded-lg bg-secondary p-0.5 text-sm">
      {props.options.map(([value, text]) => (
        <button
          key={value}
          type="button"
          aria-pressed={props.value === value}
          onClick={() => props.onChange(value)}
          className={`flex-1 rounded-md px-3 py-1.5 ${props.value === value ? "bg-background font-medium shadow" : "text-muted-foreground"}`}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

export function ServerStatus() {
  const label = useSignIn((s) => serverLabel(serverInUse(s), s.base));
  const reachable = useSignIn((s) => s.reachable);
  const google = useSignIn((s) => s.google);
  return <p data-testid="server-status" className="text-xs text-muted-foreground">{statusLine(label, reachable, google)}</p>;
}

export function SignInError() {
  const error = useSignIn((s) => s.error);
  return (
    error && (
      <p role="alert" data-testid="sign-in-error" className="text-sm text-red-400">
        {error}
      </p>
    )
  );
}
