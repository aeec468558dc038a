// What the window shows: the talk orb in the talk window; elsewhere a
// loading text until the stored session is restored, then the application
// shell with a session or the sign-in screen without one.
import { useEffect } from "react";
import { shellInfo } from "../api/shellInfo";
import { useOrgSessionStore } from "../shared/orgSession";
import { SignIn } from "../account";
import { TalkOrbView } from "../talk";
import { AppShell } from "./AppShell";

export function Root() {
  if (shellInfo.label === "talk-orb") return <TalkOrbView />;
  return <MainRoot />;
}

function MainRoot() {
  const hydrated = useOrgSessionStore((s) => s.hydrated);
  const signedIn = useOrgSessionStore((s) => s.session !== null);

  useEffect(() => {
    void useOrgSessionStore.getState().hydrate();
  }, []);

  if (!hydrated) {
    return (
      <div className="flex h-full items-center justify-center text-muted-foreground" data-testid="loading">
        Loading…
      </div>
    );
  }
  return signedIn ? <AppShell /> : <SignIn />;
}
