// The sign-in screen's state while it is shown: the form and its step, the
// account server chosen and whether it answers, the sign-up waiting for the
// user's yes, with the actions that check, switch servers and sign in.
// Each screen makes its own store, so a check that ends after the screen
// closed changes nothing anyone sees.
import type { FormEvent } from "react";
import { createStore, type StoreApi } from "zustand/vanilla";
import { viewStore } from "../shared/viewStore";
import { deviceStorage } from "../api/deviceStorage";
import { controlPlaneBaseUrl, controlPlaneUrlProblem, setControlPlaneBaseUrl, setControlPlaneToken } from "../shared/controlPlane";
import {
  accountType,
  applyAuthResult,
  checkControlPlaneHealth,
  documentReload,
  googleSignInEnabled,
  rememberedTeamAddress,
  rememberServerChoice,
  runGoogleSignIn,
  serverChoice,
  signInWithPassword,
  signUp,
  startLocalSession,
  type AccountType,
  type AccountTypeId,
  type Reachable,
  type ServerChoice,
  type Typed,
} from "./signIn";

export type SignInMode = "login" | "signup";
export type SignInStep = "type" | "credentials";

export interface SignInValues {
  mode: SignInMode;
  step: SignInStep;
  typeId: AccountTypeId | null;
  email: string;
  password: string;
  name: string;
  orgName: string;
  adult: boolean;
  reachable: Reachable;
  google: boolean;
  submitting: boolean;
  googleBusy: boolean;
  error: string | null;
  // The server in use until another is connected.
  base: string;
  // The server switch's position.
  choice: ServerChoice;
  teamAddress: string;
  teamProblem: string | null;
  // The sign-up waiting for the user's yes in the page (a browser dialog may
  // never show in an embedded view).
  confirming: boolean;
}

type Field = "email" | "password" | "name" | "orgName" | "teamAddress";

export interface SignInActions {
  setField: (field: Field, value: string) => void;
  setAdult: (adult: boolean) => void;
  setStep: (step: SignInStep) => void;
  chooseType: (typeId: AccountTypeId) => void;
  backToType: () => void;
  setConfirming: (confirming: boolean) => void;
  // Checks the server in use; the answer of a check it returns the stop of
  // is dropped once stopped.
  checkServer: () => () => void;
  chooseServer: (next: ServerChoice) => void;
  connectTeam: () => Promise<void>;
  switchMode: (next: SignInMode) => void;
  submit: (event: FormEvent | null, confirmed?: boolean) => Promise<void>;
  googleSignIn: () => Promise<void>;
}

export type SignInState = SignInValues & SignInActions;
export type SignInStore = StoreApi<SignInState>;

export const GOOGLE_NOT_CONFIGURED =
  "Google sign-in needs a Google OAuth client id and client secret configured on the account server.";

const message = (err: unknown) => (err instanceof Error ? err.message : typeof err === "string" ? err : String(err));

// The account type chosen, once there is one.
export const chosenType = (s: SignInValues): AccountType | null => (s.typeId ? accountType(s.typeId) : null);
export const serverInUse = (s: SignInValues): ServerChoice => serverChoice(s.base);
const typedOf = (s: SignInValues): Typed => ({ type: s.typeId, name: s.name, orgName: s.orgName });

function initialValues(): SignInValues {
  const base = controlPlaneBaseUrl();
  const choice = serverChoice(base);
  return {
    mode: "login",
    step: "type",
    typeId: null,
    email: "",
    password: "",
    name: "",
    orgName: "",
    adult: false,
    reachable: "unknown",
    google: false,
    submitting: false,
    googleBusy: false,
    error: null,
    base,
    choice,
    teamAddress: choice === "team" ? base : rememberedTeamAddress(),
    teamProblem: null,
    confirming: false,
  };
}

type Set = StoreApi<SignInState>["setState"];
type Get = () => SignInState;

// What stops a sign-up before anything is sent, as the change it makes to
// the screen: a missing type or age, or the user's yes still to come.
function signUpStop(s: SignInValues, confirmed: boolean): Partial<SignInValues> | null {
  const type = chosenType(s);
  if (!type) return { error: "Choose an account type first.", step: "type" };
  if (type.id === "personal" && !s.adult) return { error: "Confirm you are 18 or older to create a Personal account." };
  if (s.reachable === "yes" && !confirmed) return { error: null, confirming: true };
  return null;
}

function submitAction(set: Set, get: Get, serverUp: () => Promise<boolean>): SignInActions["submit"] {
  return async (event, confirmed = false) => {
    event?.preventDefault();
    const s = get();
    if (s.email.trim() === "" || s.password === "") {
      set({ error: "Enter email and password." });
      return;
    }
    const stop = s.mode === "signup" ? signUpStop(s, confirmed) : null;
    if (stop) {
      set(stop);
      return;
    }
    set({ confirming: false, error: null, submitting: true });
    try {
      await signInAt(s, await serverUp());
    } catch (err) {
      set({ error: message(err) });
    } finally {
      set({ submitting: false });
    }
  };
}

// Signs in (or up) at the server when it answers, else on this device.
async function signInAt(s: SignInValues, serverUp: boolean): Promise<void> {
  const typed = typedOf(s);
  if (!serverUp) {
    await startLocalSession(s.email, typed);
    return;
  }
  const result =
    s.mode === "signup"
      ? await signUp({
          email: s.email.trim(),
          password: s.password,
          displayName: s.name.trim() || "User",
          segment: chosenType(s)!.segment,
          orgName: s.orgName.trim() || s.name.trim() || "Org",
        })
      : await signInWithPassword(s.email.trim(), s.password);
  await applyAuthResult(result, typed);
}

function googleAction(set: Set, get: Get): SignInActions["googleSignIn"] {
  return async () => {
    set({ error: null });
    const s = get();
    const signup = s.mode === "signup";
    const type = chosenType(s);
    if (signup && !type) {
      set({ error: "Choose an account type first.", step: "type" });
      return;
    }
    if (signup && type!.id !== "personal") {
      set({ error: "Google signup is only for Personal accounts. Use your work or school email below." });
      return;
    }
    set({ googleBusy: true });
    try {
      if (s.reachable !== "yes") throw new Error("Account server offline");
      if (!s.google) throw new Error(GOOGLE_NOT_CONFIGURED);
      const segment = signup ? "personal" : (type?.segment ?? "personal");
      await runGoogleSignIn(segment, s.orgName, typedOf(s));
    } catch (err) {
      set({ error: message(err) });
    } finally {
      set({ googleBusy: false });
    }
  };
}

function serverActions(set: Set, get: Get) {
  const switchServer = (address: string) => {
    setControlPlaneBaseUrl(address);
    setControlPlaneToken(null);
    set({ confirming: false, error: null, base: controlPlaneBaseUrl() });
  };
  return {
    chooseServer: (next: ServerChoice) => {
      set({ choice: next, teamProblem: null });
      if (next !== "device") return;
      rememberServerChoice("device", get().teamAddress.trim());
      if (serverInUse(get()) !== "device") switchServer("");
    },
    // The typed address is checked before anything is sent there. The page
    // may reach only the servers its document was served for, so it reloads
    // with the new one once that is stored.
    connectTeam: async () => {
      const address = get().teamAddress.trim().replace(/\/$/, "");
      const problem = controlPlaneUrlProblem(address);
      set({ teamProblem: problem });
      if (problem) return;
      set({ teamAddress: address });
      rememberServerChoice("team", address);
      switchServer(address);
      await deviceStorage.written();
      documentReload.run();
    },
  };
}

export function createSignInStore(): SignInStore {
  return createStore<SignInState>()((set, get) => {
    // The check in flight: a form sent meanwhile waits for its answer (it
    // ends within 2.5 s), so a real account is never signed in locally by
    // typing fast.
    let check: Promise<boolean> | null = null;
    const serverUp = async () => {
      const reachable = get().reachable;
      return reachable === "unknown" ? await (check ?? Promise.resolve(false)) : reachable === "yes";
    };
    const checkServer = () => {
      let current = true;
      set({ reachable: "unknown", google: false });
      check = (async () => {
        const ok = await checkControlPlaneHealth();
        if (current) set({ reachable: ok ? "yes" : "no" });
        const google = ok ? await googleSignInEnabled() : false;
        if (current) set({ google });
        return ok;
      })();
      return () => {
        current = false;
      };
    };
    return {
      ...initialValues(),
      setField: (field, value) => set({ [field]: value } as Pick<SignInValues, Field>),
      setAdult: (adult) => set({ adult }),
      setStep: (step) => set({ step }),
      chooseType: (typeId) => set({ typeId, error: null }),
      backToType: () => set({ step: "type", error: null }),
      setConfirming: (confirming) => set({ confirming }),
      checkServer,
      ...serverActions(set, get),
      switchMode: (next) => set(next === "signup" ? { mode: next, error: null, confirming: false, step: "type" } : { mode: next, error: null, confirming: false }),
      submit: submitAction(set, get, serverUp),
      googleSignIn: googleAction(set, get),
    };
  });
}

const view = viewStore(createSignInStore, "sign-in");

export const SignInStoreProvider = view.Provider;
export const useSignInStoreApi = view.useApi;
export const useSignIn = view.useSelect;
