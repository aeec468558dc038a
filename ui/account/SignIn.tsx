// The sign-in screen shown without a session: sign in or create an account
// by e-mail or Google at this device's account service or at a team server
// whose address the user types; without a reachable server the e-mail form
// makes a session on this device.
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { ArrowLeft, Briefcase, Building2, GraduationCap, Loader2, User } from "lucide-react";
import { deviceStorage } from "../api/deviceStorage";
import { Logo } from "../shared/Logo";
import { useOverlay } from "../shared/overlayStack";
import {
  BUILT_IN_CONTROL_PLANE_URL,
  controlPlaneBaseUrl,
  controlPlaneUrlProblem,
  setControlPlaneBaseUrl,
  setControlPlaneToken,
} from "../shared/controlPlane";
import {
  accountType,
  accountTypes,
  applyAuthResult,
  checkControlPlaneHealth,
  documentReload,
  googleSignInEnabled,
  runGoogleSignIn,
  rememberedTeamAddress,
  rememberServerChoice,
  serverChoice,
  serverLabel,
  signInWithPassword,
  signUp,
  startLocalSession,
  statusLine,
  type AccountTypeId,
  type Reachable,
  type ServerChoice,
} from "./signIn";

const TYPE_ICONS: Record<AccountTypeId, ReactNode> = {
  personal: <User size={18} />,
  smb: <Briefcase size={18} />,
  school: <GraduationCap size={18} />,
  it: <Building2 size={18} />,
};

const GOOGLE_NOT_CONFIGURED =
  "Google sign-in needs a Google OAuth client id and client secret configured on the account server.";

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

const message = (err: unknown) => (err instanceof Error ? err.message : typeof err === "string" ? err : String(err));

function Switch<T extends string>(props: { value: T; options: Array<[T, string]>; onChange: (v: T) => void; label?: string }) {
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

export function SignIn() {
  const [mode, setMode] = useState<"login" | "signup">("login");
  const [step, setStep] = useState<"type" | "credentials">("type");
  const [typeId, setTypeId] = useState<AccountTypeId | null>(null);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [name, setName] = useState("");
  const [orgName, setOrgName] = useState("");
  const [adult, setAdult] = useState(false);
  const [reachable, setReachable] = useState<Reachable>("unknown");
  const [google, setGoogle] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [googleBusy, setGoogleBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [base, setBase] = useState(() => controlPlaneBaseUrl());
  // The switch's position; `base` is the server in use until another is
  // connected.
  const [choice, setChoice] = useState<ServerChoice>(() => serverChoice(controlPlaneBaseUrl()));
  const [teamAddress, setTeamAddress] = useState(() =>
    serverChoice(controlPlaneBaseUrl()) === "team" ? controlPlaneBaseUrl() : rememberedTeamAddress(),
  );
  const [teamProblem, setTeamProblem] = useState<string | null>(null);
  const [wide, setWide] = useState(() => window.innerWidth >= 1024);
  // The sign-up waiting for the user's yes in the page (a browser dialog may
  // never show in an embedded view).
  const [confirming, setConfirming] = useState(false);
  const confirmBox = useRef<HTMLDivElement>(null);
  useOverlay(confirming, () => setConfirming(false), confirmBox);
  // The check in flight: a form sent meanwhile waits for its answer.
  const check = useRef<Promise<boolean> | null>(null);
  const reachableNow = useRef<Reachable>("unknown");

  useEffect(() => {
    const onResize = () => setWide(window.innerWidth >= 1024);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  useEffect(() => {
    let current = true;
    setReachable("unknown");
    reachableNow.current = "unknown";
    setGoogle(false);
    const running = (async () => {
      const ok = await checkControlPlaneHealth();
      if (current) {
        setReachable(ok ? "yes" : "no");
        reachableNow.current = ok ? "yes" : "no";
      }
      const g = ok ? await googleSignInEnabled() : false;
      if (current) setGoogle(g);
      return ok;
    })();
    check.current = running;
    return () => {
      current = false;
    };
  }, [base]);

  const inUse = serverChoice(base);
  const label = serverLabel(inUse, base);
  const type = typeId ? accountType(typeId) : null;
  const typed = { type: typeId, name, orgName };
  const signup = mode === "signup";

  const switchServer = (address: string) => {
    setConfirming(false);
    setControlPlaneBaseUrl(address);
    setControlPlaneToken(null);
    setError(null);
    setBase(controlPlaneBaseUrl());
  };

  const chooseServer = (next: ServerChoice) => {
    setChoice(next);
    setTeamProblem(null);
    if (next === "device") {
      rememberServerChoice("device", teamAddress.trim());
      if (inUse !== "device") switchServer("");
    }
  };

  // The typed address is checked before anything is sent there. The page
  // may reach only the servers its document was served for, so it reloads
  // with the new one once that is stored.
  const connectTeam = async () => {
    const address = teamAddress.trim().replace(/\/$/, "");
    const problem = controlPlaneUrlProblem(address);
    setTeamProblem(problem);
    if (problem) return;
    setTeamAddress(address);
    rememberServerChoice("team", address);
    switchServer(address);
    await deviceStorage.written();
    documentReload.run();
  };

  const switchMode = (next: "login" | "signup") => {
    setMode(next);
    setError(null);
    setConfirming(false);
    if (next === "signup") setStep("type");
  };

  const submit = async (event: FormEvent | null, confirmed = false) => {
    event?.preventDefault();
    if (email.trim() === "" || password === "") {
      setError("Enter email and password.");
      return;
    }
    if (signup) {
      if (!type) {
        setError("Choose an account type first.");
        setStep("type");
        return;
      }
      if (type.id === "personal" && !adult) {
        setError("Confirm you are 18 or older to create a Personal account.");
        return;
      }
      if (reachable === "yes" && !confirmed) {
        setError(null);
        setConfirming(true);
        return;
      }
    }
    setConfirming(false);
    setError(null);
    setSubmitting(true);
    try {
      // A check still running decides first (it ends within 2.5 s), so a
      // real account is never signed in locally by typing fast.
      const serverUp = reachableNow.current === "unknown" ? await (check.current ?? Promise.resolve(false)) : reachableNow.current === "yes";
      if (serverUp) {
        const result = signup
          ? await signUp({
              email: email.trim(),
              password,
              displayName: name.trim() || "User",
              segment: type!.segment,
              orgName: orgName.trim() || name.trim() || "Org",
            })
          : await signInWithPassword(email.trim(), password);
        await applyAuthResult(result, typed);
      } else {
        await startLocalSession(email, typed);
      }
    } catch (err) {
      setError(message(err));
    } finally {
      setSubmitting(false);
    }
  };

  const googleSignIn = async () => {
    setError(null);
    if (signup) {
      if (!type) {
        setError("Choose an account type first.");
        setStep("type");
        return;
      }
      if (type.id !== "personal") {
        setError("Google signup is only for Personal accounts. Use your work or school email below.");
        return;
      }
    }
    setGoogleBusy(true);
    try {
      if (reachable !== "yes") throw new Error("Account server offline");
      if (!google) throw new Error(GOOGLE_NOT_CONFIGURED);
      const segment = signup ? "personal" : (type?.segment ?? "personal");
      await runGoogleSignIn(segment, orgName, typed);
    } catch (err) {
      setError(message(err));
    } finally {
      setGoogleBusy(false);
    }
  };

  const status = <p data-testid="server-status" className="text-xs text-muted-foreground">{statusLine(label, reachable, google)}</p>;
  const errorLine = error && (
    <p role="alert" data-testid="sign-in-error" className="text-sm text-red-400">
      {error}
    </p>
  );

  const offline = reachable === "no" && (
    <p className="text-xs text-amber-400" data-testid="server-offline">
      {inUse === "team"
        ? `Team server offline — check ${base}/health.`
        : "Local control-plane offline. Start the local control plane (quenza-controlplane), then refresh."}
    </p>
  );

  // Offered only when the server says Google sign-in is set up there.
  const googleBlock = google && reachable === "yes" && (!signup || type?.id === "personal") && (
    <div className="space-y-2">
      <button
        type="button"
        data-testid="google-button"
        onClick={() => void googleSignIn()}
        disabled={googleBusy || (signup && !type)}
        title={signup && !type ? "Choose an account type first" : undefined}
        className="flex w-full items-center justify-center gap-2 rounded-lg border border-border bg-background px-3 py-2 text-sm font-medium hover:bg-secondary disabled:cursor-not-allowed disabled:opacity-60"
      >
        <GoogleMark />
        {googleBusy ? "Waiting for Google…" : signup ? "Continue with Google (Personal)" : "Continue with Google"}
      </button>
      <div className="flex items-center gap-2 text-xs text-muted-foreground">
        <span className="h-px flex-1 bg-border" />
        or email
        <span className="h-px flex-1 bg-border" />
      </div>
    </div>
  );

  const typeChoice = (
    <div className="space-y-3">
      <h2 className="text-lg font-semibold">What best describes you?</h2>
      <p className="text-sm text-muted-foreground">We’ll set up the right workspace. You can use Google or email next.</p>
      <div className="grid grid-cols-2 gap-2">
        {accountTypes.map((t) => (
          <button
            key={t.id}
            type="button"
            data-testid={`account-type-${t.id}`}
            aria-pressed={typeId === t.id}
            onClick={() => {
              setTypeId(t.id);
              setError(null);
            }}
            className={`rounded-lg border p-3 text-left text-xs ${typeId === t.id ? "border-primary bg-primary/10" : "border-border hover:border-primary/40"}`}
          >
            <div className="mb-1 text-primary">{TYPE_ICONS[t.id]}</div>
            <div className="text-sm font-semibold">{t.title}</div>
            <div className="mt-0.5 text-muted-foreground">{t.benefit}</div>
            <div className="mt-1 text-[11px] text-primary">{t.id === "personal" ? "Google or email" : "Work / school email"}</div>
          </button>
        ))}
      </div>
      {errorLine}
      <button
        type="button"
        disabled={!typeId}
        onClick={() => setStep("credentials")}
        className="w-full rounded-lg bg-primary px-3 py-2 text-sm font-medium text-primary-foreground disabled:opacity-50"
      >
        Continue
      </button>
    </div>
  );

  const input = "w-full rounded-lg border border-border bg-background px-3 py-2 text-sm outline-none focus:ring-2 focus:ring-primary/40";
  const credentials = (
    <div className="space-y-3">
      {signup && type ? (
        <div>
          <button
            type="button"
            aria-label="Back to account type"
            onClick={() => {
              setStep("type");
              setError(null);
            }}
            className="mb-2 rounded p-1 text-muted-foreground hover:bg-secondary"
          >
            <ArrowLeft size={16} />
          </button>
          <h2 className="text-lg font-semibold">{`Create ${type.title} account`}</h2>
          <p className="text-sm text-muted-foreground">{type.benefit}</p>
        </div>
      ) : (
        <div>
          <h2 className="text-lg font-semibold">Welcome back</h2>
          <p className="text-sm text-muted-foreground">
            Sign in with Google or email. New here?{" "}
            <button type="button" onClick={() => switchMode("signup")} className="text-primary hover:underline">
              Create account
            </button>{" "}
            and choose Personal, Business, School, or IT.
          </p>
        </div>
      )}
      {googleBlock}
      {offline}
      {signup && type && type.id !== "personal" && (
        <p className="text-xs text-muted-foreground">{`${type.title} accounts use email and password (work or school address). Google signup is available for Personal only.`}</p>
      )}
      <form onSubmit={(e) => void submit(e)} className="space-y-2" noValidate={reachable !== "yes"}>
        {signup && (
          <div className="flex gap-2">
            <label className="flex-1 text-xs">
              Name
              <input className={input} placeholder="Your name" value={name} onChange={(e) => setName(e.target.value)} />
            </label>
            {type && type.id !== "personal" && (
              <label className="flex-1 text-xs">
                {type.id === "school" ? "School" : "Company"}
                <input
                  className={input}
                  placeholder={type.id === "school" ? "School name" : "Company name"}
                  value={orgName}
                  onChange={(e) => setOrgName(e.target.value)}
                />
              </label>
            )}
          </div>
        )}
        <label className="block text-xs">
          Email
          <input className={input} type="email" required placeholder="you@company.com" value={email} onChange={(e) => setEmail(e.target.value)} />
        </label>
        <label className="block text-xs">
          Password
          <input
            className={input}
            type="password"
            required
            minLength={reachable === "yes" ? 8 : undefined}
            placeholder={signup ? "At least 8 characters" : "Your password"}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {signup && type?.id === "personal" && (
          <label className="flex items-start gap-2 text-xs">
            <input type="checkbox" checked={adult} onChange={(e) => setAdult(e.target.checked)} />
            <span>
              I confirm I am <strong>18 or older</strong>. Personal accounts are not for children under 18.
            </span>
          </label>
        )}
        {errorLine}
        {confirming && type && (
          <div ref={confirmBox} role="alertdialog" aria-labelledby="confirm-signup-text" data-testid="confirm-signup" className="space-y-2 rounded-lg border border-border p-3 text-sm">
            <p id="confirm-signup-text">{`Create a new ${type.title} account for ${email.trim()}?`}</p>
            <p className="text-xs text-muted-foreground">This registers a real account on the server.</p>
            <div className="flex gap-2">
              <button
                type="button"
                data-testid="confirm-signup-yes"
                autoFocus
                onClick={() => void submit(null, true)}
                className="rounded-lg bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground"
              >
                Create account
              </button>
              <button type="button" data-testid="confirm-signup-no" onClick={() => setConfirming(false)} className="rounded-lg border border-border px-3 py-1.5 text-sm">
                Cancel
              </button>
            </div>
          </div>
        )}
        <button
          type="submit"
          data-testid="sign-in-submit"
          disabled={submitting || (signup && !type) || (signup && type?.id === "personal" && !adult)}
          className="flex w-full items-center justify-center gap-2 rounded-lg bg-primary px-3 py-2 text-sm font-medium text-primary-foreground disabled:opacity-50"
        >
          {submitting && <Loader2 size={14} className="animate-spin" />}
          {submitting ? "Please wait…" : signup && type ? `Create ${type.title} account` : "Sign in"}
        </button>
      </form>
    </div>
  );

  return (
    <main className="app-mesh flex h-full w-full" data-testid="sign-in">
      {wide && (
        <section className="flex w-1/2 flex-col justify-between p-10" data-testid="sign-in-intro">
          <div className="flex items-center gap-2 text-xs uppercase tracking-wide text-muted-foreground">
            <Logo size={36} />
            Knowledge · Voice · Team
          </div>
          <div>
            <div className="flex items-center gap-4">
              <Logo size={72} rounded="2xl" />
              <h1 className="font-display text-5xl font-bold">Quenza</h1>
            </div>
            <p className="mt-4 text-lg">Speak to your private knowledge. Chat when you need depth.</p>
            <p className="mt-2 text-sm text-muted-foreground">Create an account as Personal, Business, School, or IT — then sign in from anywhere.</p>
            <div className="mt-4 flex gap-2">
              {["Talk-first", "Local-first files", "Secured vault"].map((chip) => (
                <span key={chip} className="rounded-full border border-border px-3 py-1 text-xs">
                  {chip}
                </span>
              ))}
            </div>
          </div>
          {status}
        </section>
      )}
      <section className="flex flex-1 items-center justify-center overflow-y-auto p-6">
        <div className="glass-panel w-full max-w-[440px] space-y-4 rounded-2xl p-6">
          {!wide && (
            <div className="space-y-1">
              <div className="flex items-center gap-2">
                <Logo size={32} />
                <h1 className="font-display text-2xl font-bold">Quenza</h1>
              </div>
              {status}
            </div>
          )}
          <Switch value={mode} onChange={switchMode} options={[["login", "Sign in"], ["signup", "Create account"]]} />
          <div>
            <Switch
              label="Account server"
              value={choice}
              onChange={chooseServer}
              options={[["device", "This device"], ["team", "Team server"]]}
            />
            {choice === "team" && (
              <div className="mt-2 flex gap-2">
                <input
                  aria-label="Team server address"
                  data-testid="team-server-address"
                  className="min-w-0 flex-1 rounded-md border border-border bg-background px-2 py-1.5 text-sm"
                  placeholder="https://quenza.example.com"
                  value={teamAddress}
                  onChange={(e) => setTeamAddress(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") {
                      e.preventDefault();
                      void connectTeam();
                    }
                  }}
                />
                <button type="button" className="rounded-md border border-border px-3 py-1.5 text-sm hover:bg-secondary" onClick={() => void connectTeam()}>
                  Connect
                </button>
              </div>
            )}
            {teamProblem && (
              <p role="alert" data-testid="team-server-problem" className="mt-1 text-xs text-red-400">
                {teamProblem}
              </p>
            )}
            {choice === inUse && (
              <p data-testid="server-address" className="mt-1 text-[11px] text-muted-foreground">
                {inUse === "device" ? BUILT_IN_CONTROL_PLANE_URL : base}
                {reachable === "no" ? " · offline" : reachable === "yes" ? " · online" : ""}
              </p>
            )}
          </div>
          {signup && step === "type" ? typeChoice : credentials}
        </div>
      </section>
    </main>
  );
}
