// The e-mail form: the sign-up's name fields, e-mail and password, the age
// confirmation, the sign-up waiting for the user's yes and the submit button.
import type { RefObject } from "react";
import { Loader2 } from "lucide-react";
import { SignInError } from "./signInParts";
import { chosenType, useSignIn, useSignInStoreApi } from "./signInStore";

const input = "w-full rounded-lg border border-border bg-background px-3 py-2 text-sm outline-none focus:ring-2 focus:ring-primary/40";

function SignUpNames() {
  const type = useSignIn(chosenType);
  const name = useSignIn((s) => s.name);
  const orgName = useSignIn((s) => s.orgName);
  const { setField } = useSignInStoreApi().getState();
  return (
    <div className="flex gap-2">
      <label className="flex-1 text-xs">
        Name
        <input className={input} placeholder="Your name" value={name} onChange={(e) => setField("name", e.target.value)} />
      </label>
      {type && type.id !== "personal" && (
        <label className="flex-1 text-xs">
          {type.id === "school" ? "School" : "Company"}
          <input
            className={input}
            placeholder={type.id === "school" ? "School name" : "Company name"}
            value={orgName}
            onChange={(e) => setField("orgName", e.target.value)}
          />
        </label>
      )}
    </div>
  );
}

function EmailAndPassword() {
  const signup = useSignIn((s) => s.mode === "signup");
  const email = useSignIn((s) => s.email);
  const password = useSignIn((s) => s.password);
  const reachable = useSignIn((s) => s.reachable);
  const { setField } = useSignInStoreApi().getState();
  return (
    <>
      <label className="block text-xs">
        Email
        <input className={input} type="email" required placeholder="you@company.com" value={email} onChange={(e) => setField("email", e.target.value)} />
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
          onChange={(e) => setField("password", e.target.value)}
        />
      </label>
    </>
  );
}

function AdultConfirmation() {
  const adult = useSignIn((s) => s.adult);
  const { setAdult } = useSignInStoreApi().getState();
  return (
    <label className="flex items-start gap-2 text-xs">
      <input type="checkbox" checked={adult} onChange={(e) => setAdult(e.target.checked)} />
      <span>
        I confirm I am <strong>18 or older</strong>. Personal accounts are not for children under 18.
      </span>
    </label>
  );
}

function ConfirmSignUp({ confirmBox, title }: { confirmBox: RefObject<HTMLDivElement | null>; title: string }) {
  const email = useSignIn((s) => s.email);
  const { submit, setConfirming } = useSignInStoreApi().getState();
  return (
    <div ref={confirmBox} role="alertdialog" aria-labelledby="confirm-signup-text" data-testid="confirm-signup" className="space-y-2 rounded-lg border border-border p-3 text-sm">
      <p id="confirm-signup-text">{`Create a new ${title} account for ${email.trim()}?`}</p>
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
  );
}

function SubmitButton() {
  const signup = useSignIn((s) => s.mode === "signup");
  const type = useSignIn(chosenType);
  const submitting = useSignIn((s) => s.submitting);
  const adult = useSignIn((s) => s.adult);
  return (
    <button
      type="submit"
      data-testid="sign-in-submit"
      disabled={submitting || (signup && !type) || (signup && type?.id === "personal" && !adult)}
      className="flex w-full items-center justify-center gap-2 rounded-lg bg-primary px-3 py-2 text-sm font-medium text-primary-foreground disabled:opacity-50"
    >
      {submitting && <Loader2 size={14} className="animate-spin" />}
      {submitting ? "Please wait…" : signup && type ? `Create ${type.title} account` : "Sign in"}
    </button>
  );
}

export function CredentialsForm({ confirmBox }: { confirmBox: RefObject<HTMLDivElement | null> }) {
  const signup = useSignIn((s) => s.mode === "signup");
  const type = useSignIn(chosenType);
  const reachable = useSignIn((s) => s.reachable);
  const confirming = useSignIn((s) => s.confirming);
  const { submit } = useSignInStoreApi().getState();
  return (
    <form onSubmit={(e) => void submit(e)} className="space-y-2" noValidate={reachable !== "yes"}>
      {signup && <SignUpNames />}
      <EmailAndPassword />
      {signup && type?.id === "personal" && <AdultConfirmation />}
      <SignInError />
      {confirming && type && <ConfirmSignUp confirmBox={confirmBox} title={type.title} />}
      <SubmitButton />
    </form>
  );
}
