// The sign-in screen shown without a session: sign in or create an account
// by e-mail or Google at this device's account service or at a team server
// whose address the user types; without a reachable server the e-mail form
// makes a session on this device. Its store (signInStore.ts) holds what the
// screen shows.
import { useEffect, useRef, useState } from "react";
import { Logo } from "../shared/Logo";
import { useOverlay } from "../shared/overlayStack";
import { AccountTypeChoice } from "./AccountTypeChoice";
import { Credentials } from "./Credentials";
import { ServerPicker } from "./ServerPicker";
import { ServerStatus, Switch } from "./signInParts";
import { SignInStoreProvider, useSignIn, useSignInStoreApi } from "./signInStore";

export function SignIn() {
  return (
    <SignInStoreProvider>
      <SignInScreen />
    </SignInStoreProvider>
  );
}

function useWideLayout(): boolean {
  const [wide, setWide] = useState(() => window.innerWidth >= 1024);
  useEffect(() => {
    const onResize = () => setWide(window.innerWidth >= 1024);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return wide;
}

function Intro() {
  return (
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
      <ServerStatus />
    </section>
  );
}

function NarrowHeader() {
  return (
    <div className="space-y-1">
      <div className="flex items-center gap-2">
        <Logo size={32} />
        <h1 className="font-display text-2xl font-bold">Quenza</h1>
      </div>
      <ServerStatus />
    </div>
  );
}

function SignInScreen() {
  const wide = useWideLayout();
  const mode = useSignIn((s) => s.mode);
  const step = useSignIn((s) => s.step);
  const base = useSignIn((s) => s.base);
  const confirming = useSignIn((s) => s.confirming);
  const { checkServer, switchMode, setConfirming } = useSignInStoreApi().getState();
  const confirmBox = useRef<HTMLDivElement>(null);
  useOverlay(confirming, () => setConfirming(false), confirmBox);

  // The server in use is checked whenever another is connected.
  useEffect(() => checkServer(), [base, checkServer]);

  return (
    <main className="app-mesh flex h-full w-full" data-testid="sign-in">
      {wide && <Intro />}
      <section className="flex flex-1 items-center justify-center overflow-y-auto p-6">
        <div className="glass-panel w-full max-w-[440px] space-y-4 rounded-2xl p-6">
          {!wide && <NarrowHeader />}
          <Switch value={mode} onChange={switchMode} options={[["login", "Sign in"], ["signup", "Create account"]]} />
          <ServerPicker />
          {mode === "signup" && step === "type" ? <AccountTypeChoice /> : <Credentials confirmBox={confirmBox} />}
        </div>
      </section>
    </main>
  );
}
