// Where the organisation's knowledge lives: on this device only, or also in
// its encrypted vault. Admins and personal workspaces choose; others see it.
import { useCallback, useEffect, useState } from "react";
import { checkControlPlaneHealth, controlPlaneRequest, getControlPlaneToken } from "../shared/controlPlane";
import { useOrgSessionStore } from "../shared/orgSession";
import { readVaultStatus, type VaultMode } from "./vault";

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

const CHOICES: ReadonlyArray<{ mode: VaultMode; label: string; line: string }> = [
  { mode: "local", label: "My device", line: "Files stay private on this computer. No cloud sync." },
  { mode: "secured", label: "Quenza Secured", line: "Your organization's encrypted vault, reachable anywhere after sign-in." },
];

// The storage mode at the service, read again whenever the window comes
// back to the front; nothing while the service cannot be reached.
function useStorageMode(hasToken: boolean) {
  const [reachable, setReachable] = useState(false);
  const [mode, setMode] = useState<string>("local");
  const read = useCallback(async () => {
    try {
      const vault = await readVaultStatus();
      setMode(vault?.mode ?? "local");
    } catch (err) {
      console.warn("Failed to read the knowledge storage mode:", err);
    }
  }, []);

  useEffect(() => {
    if (!hasToken) return;
    let live = true;
    void checkControlPlaneHealth()
      .catch(() => false)
      .then((ok) => {
        if (!live) return;
        setReachable(ok === true);
        if (ok === true) void read();
      });
    const onVisible = () => {
      if (document.visibilityState === "visible") void read();
    };
    const onFocus = () => void read();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      live = false;
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [hasToken, read]);

  return { reachable, mode, read };
}

export function KnowledgeStorage() {
  const session = useOrgSessionStore((s) => s.session);
  const isAdmin = useOrgSessionStore((s) => s.isAdmin);
  const hasToken = getControlPlaneToken() !== null;
  const mayChoose = isAdmin() || session?.segment === "personal";
  const { reachable, mode, read } = useStorageMode(hasToken);
  if (!hasToken || !reachable) return null;
  if (!mayChoose) {
    return (
      <section data-testid="knowledge-storage" className="rounded-lg border border-border p-3 text-sm">
        <div className="flex items-center justify-between">
          <span className="font-medium">Knowledge storage</span>
          <span>{mode === "secured" ? "Quenza Secured" : "My device"}</span>
        </div>
        {mode !== "secured" && <p className="mt-1 text-xs text-muted-foreground">Ask your admin if you need Quenza Secured cloud sync.</p>}
      </section>
    );
  }
  return <StorageChoice mode={mode} read={read} />;
}

// The admin's (or a personal workspace's) choice between the two places.
function StorageChoice({ mode, read }: { mode: string; read: () => Promise<void> }) {
  const [changing, setChanging] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const choose = async (next: VaultMode) => {
    setChanging(true);
    setError(null);
    try {
      await controlPlaneRequest("/org/vault", { method: "PATCH", body: JSON.stringify({ mode: next }) });
      await read();
    } catch (err) {
      setError(message(err));
    } finally {
      setChanging(false);
    }
  };

  return (
    <section data-testid="knowledge-storage" className="space-y-2 rounded-lg border border-border p-3">
      <h3 className="font-semibold">Knowledge storage</h3>
      <p className="text-xs text-muted-foreground">
        Keep knowledge on this device, or also in your organization's encrypted vault to reach it after sign-in from anywhere.
      </p>
      <div className="grid gap-2 sm:grid-cols-2">
        {CHOICES.map((c) => {
          const current = mode === c.mode;
          return (
            <button
              key={c.mode}
              type="button"
              data-mode={c.mode}
              aria-pressed={current}
              disabled={current || changing}
              onClick={() => void choose(c.mode)}
              className={`rounded-md border p-2 text-left ${current ? "border-primary bg-primary/10" : "border-border hover:bg-secondary"} disabled:cursor-default`}
            >
              <span className="block text-sm font-medium">{c.label}</span>
              <span className="block text-xs text-muted-foreground">{c.line}</span>
            </button>
          );
        })}
      </div>
      {error && <p data-testid="knowledge-storage-error" className="text-xs text-red-500">{error}</p>}
    </section>
  );
}
