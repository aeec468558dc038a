// The account server the sign-in goes to: this device's service or a team
// server at an address the user types and connects.
import { BUILT_IN_CONTROL_PLANE_URL } from "../shared/controlPlane";
import { Switch } from "./signInParts";
import { serverInUse, useSignIn, useSignInStoreApi } from "./signInStore";

function TeamAddress() {
  const teamAddress = useSignIn((s) => s.teamAddress);
  const { setField, connectTeam } = useSignInStoreApi().getState();
  return (
    <div className="mt-2 flex gap-2">
      <input
        aria-label="Team server address"
        data-testid="team-server-address"
        className="min-w-0 flex-1 rounded-md border border-border bg-background px-2 py-1.5 text-sm"
        placeholder="https://quenza.example.com"
        value={teamAddress}
        onChange={(e) => setField("teamAddress", e.target.value)}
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
  );
}

export function ServerPicker() {
  const choice = useSignIn((s) => s.choice);
  const inUse = useSignIn(serverInUse);
  const base = useSignIn((s) => s.base);
  const reachable = useSignIn((s) => s.reachable);
  const teamProblem = useSignIn((s) => s.teamProblem);
  const { chooseServer } = useSignInStoreApi().getState();
  return (
    <div>
      <Switch
        label="Account server"
        value={choice}
        onChange={chooseServer}
        options={[["device", "This device"], ["team", "Team server"]]}
      />
      {choice === "team" && <TeamAddress />}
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
  );
}
