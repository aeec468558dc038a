// The settings view's own state: the text fields it writes together with
// Save Settings (paths, keys, addresses), the knowledge repository's status
// and the footer. It outlives the view's openings, as the view does.
import { create } from "zustand";
import type { AppSettings, KbSyncStatus } from "./types";
import { errorText } from "../util/text";
import { settingsCommands } from "./commands";
import { clearProviderHealth, type HealthProvider } from "./providerHealth";
import { useSettingsStore } from "./settingsStore";

export type SettingsTabId = "general" | "usage" | "models" | "providers" | "knowledge" | "voice" | "integrations";

export const SETTINGS_TABS: ReadonlyArray<{ id: SettingsTabId; label: string; blurb: string | null }> = [
  { id: "general", label: "General", blurb: "Look, feel, context" },
  { id: "usage", label: "Usage", blurb: null },
  { id: "models", label: "Models & AI", blurb: "Agent and models" },
  { id: "providers", label: "Providers", blurb: "API keys" },
  { id: "knowledge", label: "Knowledge", blurb: "Repos and company KB" },
  { id: "voice", label: "Voice", blurb: "Talk and read aloud" },
  { id: "integrations", label: "Integrations", blurb: "Confluence and more" },
];

export interface SettingsForm {
  claudeCliPath: string;
  defaultMemoryPath: string;
  confluenceBaseUrl: string;
  confluenceToken: string;
  openaiApiKey: string;
  anthropicApiKey: string;
  googleApiKey: string;
  tavilyApiKey: string;
  knowledgeRepoUrl: string;
  knowledgeRepoBranch: string;
}

export type KeyField = "openaiApiKey" | "anthropicApiKey" | "googleApiKey" | "tavilyApiKey";

// The four providers in the order their keys are saved, with the store
// setter and the health note each key belongs to.
const KEYS: ReadonlyArray<{ field: KeyField; provider: HealthProvider; setter: "setOpenaiApiKey" | "setAnthropicApiKey" | "setGoogleApiKey" | "setTavilyApiKey" }> = [
  { field: "openaiApiKey", provider: "openai", setter: "setOpenaiApiKey" },
  { field: "anthropicApiKey", provider: "anthropic", setter: "setAnthropicApiKey" },
  { field: "googleApiKey", provider: "google", setter: "setGoogleApiKey" },
  { field: "tavilyApiKey", provider: "tavily", setter: "setTavilyApiKey" },
];

export interface RepoStatus {
  connectedUrl: string | null;
  fileCount: number;
  lastMessage: string;
  backups?: number;
}

export const SAVE_FAILED = "Save failed \u2014 check the console.";
const SAVED_FOR_MS = 2500;

// "1 model", "2 models".
const models = (n: number) => `${n} model${n === 1 ? "" : "s"}`;

export function savedMessage(listed: number): string {
  return listed > 0
    ? `${models(listed)} ready \u2014 use Auto Mode or pick one in Models & AI / the chat picker.`
    : "Saved. Add at least one provider API key to unlock models.";
}

export function footerText(message: string | null, listed: number): string {
  if (message !== null) return message;
  return listed > 0 ? `${models(listed)} unlocked` : "Add a provider key, then Save";
}

// Keys are never shown: short ones only as set, longer ones by their ends.
export function maskKey(key: string): string | null {
  const k = key.trim();
  if (k === "") return null;
  if (k.length <= 8) return "\u2022\u2022\u2022\u2022 set";
  return `${k.slice(0, 3)}\u2026${k.slice(-4)}`;
}

export function indexedFiles(n: number): string {
  return `${n} indexed file${n === 1 ? "" : "s"}`;
}

// The backups of unpushed work the sync kept beside the local clone.
export function backupsText(n: number): string {
  return `${n} backup${n === 1 ? "" : "s"} of unpushed work kept beside the local copy.`;
}

interface ViewState {
  form: SettingsForm;
  repo: RepoStatus;
  syncing: boolean;
  footerMessage: string | null;
  saved: boolean;
  setField: (field: keyof SettingsForm, value: string) => void;
  takeStoreValues: () => void;
  fillFromSettings: (settings: Partial<AppSettings>) => void;
  saveSettings: () => Promise<boolean>;
  readRepoStatus: () => Promise<void>;
  saveAndSync: () => Promise<void>;
  disconnectRepo: () => Promise<void>;
}

const emptyForm: SettingsForm = {
  claudeCliPath: "",
  defaultMemoryPath: "",
  confluenceBaseUrl: "",
  confluenceToken: "",
  openaiApiKey: "",
  anthropicApiKey: "",
  googleApiKey: "",
  tavilyApiKey: "",
  knowledgeRepoUrl: "",
  knowledgeRepoBranch: "main",
};

let savedTimer: ReturnType<typeof setTimeout> | undefined;

type Set = (patch: Partial<ViewState> | ((s: ViewState) => Partial<ViewState>)) => void;
type Get = () => ViewState;

// What the action builders share: the store's set and get, a change of some
// form fields and taking over the repository's status.
interface Builder {
  set: Set;
  get: Get;
  setForm: (patch: Partial<SettingsForm>) => void;
  takeRepo: (status: KbSyncStatus) => void;
}

// The fields the back end's settings fill: texts only when not empty, keys
// whenever they are text.
function formFromSettings(settings: Partial<AppSettings>): Partial<SettingsForm> {
  const patch: Partial<SettingsForm> = {};
  const filled = (v: unknown): v is string => typeof v === "string" && v !== "";
  const texts = [
    ["claudeCliPath", settings.claudeCliPath],
    ["defaultMemoryPath", settings.defaultMemoryPath],
    ["confluenceBaseUrl", settings.confluenceBaseUrl],
    ["confluenceToken", settings.confluenceToken],
    ["knowledgeRepoUrl", settings.knowledgeRepoUrl],
    ["knowledgeRepoBranch", settings.knowledgeRepoBranch],
  ] as const;
  for (const [field, value] of texts) if (filled(value)) patch[field] = value;
  for (const { field } of KEYS) {
    const value = settings[field];
    if (typeof value === "string") patch[field] = value;
  }
  return patch;
}

// Writes the form key by key; a key that changed voids its provider's
// health note.
async function writeForm(form: SettingsForm): Promise<void> {
  const store = useSettingsStore.getState();
  // The runner path is sent only when the user changed it: the back end
  // keeps a path only where a program is.
  const cliPath = form.claudeCliPath.trim();
  if (cliPath !== store.claudeCliPath) await store.setClaudeCliPath(cliPath);
  await settingsCommands.saveSetting("default_memory_path", form.defaultMemoryPath);
  await settingsCommands.saveSetting("confluence_base_url", form.confluenceBaseUrl);
  await settingsCommands.saveSetting("confluence_token", form.confluenceToken);
  const before = Object.fromEntries(KEYS.map(({ field }) => [field, useSettingsStore.getState()[field].trim()]));
  for (const { field, setter } of KEYS) await useSettingsStore.getState()[setter](form[field].trim());
  for (const { field, provider } of KEYS) if (form[field].trim() !== before[field]) clearProviderHealth(provider);
  await settingsCommands.saveSetting("knowledge_repo_url", form.knowledgeRepoUrl.trim());
  await settingsCommands.saveSetting("knowledge_repo_branch", form.knowledgeRepoBranch.trim() || "main");
}

function saveSettingsAction({ set, get }: Builder): ViewState["saveSettings"] {
  return async () => {
    try {
      await writeForm(get().form);
    } catch (err) {
      console.error("Failed to save settings:", err);
      set({ footerMessage: SAVE_FAILED });
      return false;
    }
    await useSettingsStore.getState().refreshModels();
    clearTimeout(savedTimer);
    set({ footerMessage: savedMessage(useSettingsStore.getState().listedModels.length), saved: true });
    savedTimer = setTimeout(() => set({ saved: false }), SAVED_FOR_MS);
    return true;
  };
}

function repoActions({ set, get, setForm, takeRepo }: Builder): Pick<ViewState, "readRepoStatus" | "saveAndSync" | "disconnectRepo"> {
  return {
    readRepoStatus: async () => {
      try {
        takeRepo(await settingsCommands.getKbSyncStatus());
      } catch (err) {
        console.error("Failed to read knowledge repository status:", err);
      }
    },

    saveAndSync: async () => {
      if (get().syncing || get().form.knowledgeRepoUrl.trim() === "") return;
      set({ syncing: true });
      try {
        await get().saveSettings();
        const status = await settingsCommands.syncKnowledgeRepo((p) =>
          set((s) => ({ repo: { ...s.repo, lastMessage: p.message } })),
        );
        takeRepo(status);
      } catch (err) {
        set((s) => ({ repo: { ...s.repo, lastMessage: errorText(err) } }));
      } finally {
        set({ syncing: false });
      }
    },

    disconnectRepo: async () => {
      if (get().syncing) return;
      set({ syncing: true });
      try {
        const status = await settingsCommands.clearKnowledgeRepo();
        set({ repo: { connectedUrl: null, fileCount: 0, lastMessage: status?.lastMessage ?? "" } });
        setForm({ knowledgeRepoUrl: "", knowledgeRepoBranch: "main" });
      } catch (err) {
        set((s) => ({ repo: { ...s.repo, lastMessage: errorText(err) } }));
      } finally {
        set({ syncing: false });
      }
    },
  };
}

export const useSettingsViewStore = create<ViewState>()((set, get) => {
  const setForm = (patch: Partial<SettingsForm>) => set((s) => ({ form: { ...s.form, ...patch } }));
  const takeRepo = (status: KbSyncStatus) =>
    set({
      repo: {
        connectedUrl: status.repoUrl || null,
        fileCount: status.fileCount ?? 0,
        lastMessage: status.lastMessage ?? "",
        backups: status.backups ?? 0,
      },
    });
  const b: Builder = { set, get, setForm, takeRepo };

  return {
    form: emptyForm,
    repo: { connectedUrl: null, fileCount: 0, lastMessage: "" },
    syncing: false,
    footerMessage: null,
    saved: false,

    setField: (field, value) => setForm({ [field]: value }),

    takeStoreValues: () => {
      const s = useSettingsStore.getState();
      setForm({
        claudeCliPath: s.claudeCliPath,
        openaiApiKey: s.openaiApiKey,
        anthropicApiKey: s.anthropicApiKey,
        googleApiKey: s.googleApiKey,
        tavilyApiKey: s.tavilyApiKey,
      });
    },

    fillFromSettings: (settings) => setForm(formFromSettings(settings)),
    saveSettings: saveSettingsAction(b),
    ...repoActions(b),
  };
});

export const initialSettingsViewState = {
  form: emptyForm,
  repo: { connectedUrl: null, fileCount: 0, lastMessage: "" } as RepoStatus,
  syncing: false,
  footerMessage: null as string | null,
  saved: false,
};
