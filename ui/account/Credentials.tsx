// The sign-in's (or sign-up's) second step: the heading, Google when the
// server offers it, the offline notice and the e-mail form.
import type { RefObject } from "react";
import { ArrowLeft } from "lucide-react";
import { CredentialsForm } from "./CredentialsForm";
import { GoogleMark } from "./signInParts";
import { chosenType, serverInUse, useSignIn, useSignInStoreApi } from "./signInStore";

function Heading() {
  const signup = useSignIn((s) => s.mode === "signup");
  const type = useSignIn(chosenType);
  const { backToType, switchMode } = useSignInStoreApi().getState();
  if (signup && type) {
    return (
      <div>
        <button type="button" aria-label="Back to account type" onClick={backToType} className="mb-2 rounded p-1 text-muted-foreground hover:bg-secondary">
          <ArrowLeft size={16} />
        </button>
        <h2 className="text-lg font-semibold">{`Create ${type.title} account`}</h2>
        <p className="text-sm text-muted-foreground">{type.benefit}</p>
      </div>
    );
  }
  return (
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
  );
}

// Offered only when the server says Google sign-in is set up there.
function GoogleBlock() {
  const signup = useSignIn((s) => s.mode === "signup");
  const type = useSignIn(chosenType);
  const offered = useSignIn((s) => s.google && s.reachable === "yes");
  const googleBusy = useSignIn((s) => s.googleBusy);
  const { googleSignIn } = useSignInStoreApi().getState();
  if (!offered || (signup && type?.id !== "personal")) return null;
  return (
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
}

function OfflineNotice() {
  const offline = useSignIn((s) => s.reachable === "no");
  const team = useSignIn((s) => serverInUse(s) === "team");
  const base = useSignIn((s) => s.base);
  if (!offline) return null;
  return (
    <p className="text-xs text-amber-400" data-testid="server-offline">
      {team ? `Team server offline — check ${base}/health.` : "Local control-plane offline. Start the local control plane (quenza-controlplane), then refresh."}
    </p>
  );
}

export function Credentials({ confirmBox }: { confirmBox: RefObject<HTMLDivElement | null> }) {
  const signup = useSignIn((s) => s.mode === "signup");
  const type = useSignIn(chosenType);
  return (
    <div className="space-y-3">
      <Heading />
      <GoogleBlock />
      <OfflineNotice />
      {signup && type && type.id !== "personal" && (
        <p className="text-xs text-muted-foreground">{`${type.title} accounts use email and password (work or school address). Google signup is available for Personal only.`}</p>
      )}
      <CredentialsForm confirmBox={confirmBox} />
    </div>
  );
}
