import { useEffect, useState } from "react";
import { appVersion } from "../api/transport";

// Until the application shell lands: the product name and the shell's
// version, enough to show that the page reached the back end.
export function Root() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    appVersion()
      .then((v) => live && setVersion(v))
      .catch((err) => console.warn("Version unavailable:", err));
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="flex h-full flex-col items-center justify-center gap-2" data-testid="placeholder-root">
      <h1 className="font-display text-4xl font-bold">Quenza</h1>
      <p className="text-sm text-muted-foreground" data-testid="app-version">
        {version ? `Version ${version}` : "\u00A0"}
      </p>
    </main>
  );
}
