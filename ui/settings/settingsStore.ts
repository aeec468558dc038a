// The page's working copy of the back end's settings, with the models and
// command-line tools it reports as usable. Filled once at start; every
// change shows at once and is written back key by key. Failures are logged
// and swallowed: setters never reject and nothing is rolled back.
import { create } from "zustand";
import { deviceStorage } from "../api/deviceStorage";
import type { AppSettings, AvailableAgents, ListedModel } from "./types";
import { settingsCommands } from "./commands";
import { applyThemeToDocument, normalizeThemeId, THEME_STORAGE_KEY, type ThemeId } from "./themes";

export interface CustomModelConfig {
  id: string;
  name: string;
  provider: string;
  modelId: string;
  description: string;
}

export type ContextProfileId = "compact" | "expanded" | "maximum";

export interface ContextProfileOption {
  id: ContextProfileId;
  label: string;
  blurb: string;
  historyTurns: number;
  ragChars: number;
  maxOutputTokens: number;
}

export const CONTEXT_PROFILES: readonly ContextProfileOption[] = [
  {
    id: "compact",
    label: "Compact",
    blurb: "Faster & cheaper \u2014 12 turns, lean knowledge pack",
    historyTurns: 12,
    ragChars: 24000,
    maxOutputTokens: 4096,
  },
  {
    id: "expanded",
    label: "Expanded",
    blurb: "Best for flagship models \u2014 24 turns, larger knowledge pack",
    historyTurns: 24,
    ragChars: 48000,
    maxOutputTokens: 8192,
  },
  {
    id: "maximum",
    label: "Maximum",
    blurb: "Longest threads & biggest KB pulls \u2014 higher cost/latency",
    historyTurns: 40,
    ragChars: 96000,
    maxOutputTokens: 16384,
  },
];

export function contextProfile(id: ContextProfileId): ContextProfileOption {
  return CONTEXT_PROFILES.find((p) => p.id === id) ?? CONTEXT_PROFILES[1];
}

export const REALTIME_VOICES = ["auto", "coral", "ash", "alloy", "verse", "ballad", "sage", "shimmer"] as const;

// Ranges of the numeric settings; the knowledge characters also go in
// steps of 1000 when the user sets them.
export const LIMITS = {
  talkIdleSecs: [60, 600],
  talkMaxMins: [5, 60],
  ctxHistoryTurns: [6, 60],
  ctxRagChars: [8000, 200000],
  ctxMaxOutputTokens: [1024, 32768],
} as const;
type LimitField = keyof typeof LIMITS;

const clampRounded = (field: LimitField, value: number) => {
  const [lo, hi] = LIMITS[field];
  return Math.min(hi, Math.max(lo, Math.round(value)));
};
const isFiniteNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export const NO_AGENTS: AvailableAgents = {
  claudeCli: false,
  geminiCli: false,
  ollamaCli: false,
  openai: false,
  anthropic: false,
  google: false,
};

export interface SettingsValues {
  agentMode: string;
  agenticMode: boolean;
  teamMemberMode: boolean;
  availableAgents: AvailableAgents;
  listedModels: ListedModel[];
  claudeCliPath: string;
  customModels: CustomModelConfig[];
  voiceGender: string;
  voiceEngine: string;
  openaiApiKey: string;
  anthropicApiKey: string;
  googleApiKey: string;
  tavilyApiKey: string;
  visualTheme: ThemeId;
  readMode: boolean;
  planningMode: boolean;
  realtimeTalk: boolean;
  talkIdleSecs: number;
  talkMaxMins: number;
  talkDefaultPtt: boolean;
  realtimeVoice: string;
  contextProfile: ContextProfileId;
  ctxHistoryTurns: number;
  ctxRagChars: number;
  ctxMaxOutputTokens: number;
  liveMarketEnabled: boolean;
  isLoading: boolean;
}

export const initialSettingsState: SettingsValues = {
  agentMode: "auto",
  agenticMode: false,
  teamMemberMode: false,
  availableAgents: NO_AGENTS,
  listedModels: [],
  claudeCliPath: "",
  customModels: [],
  voiceGender: "female",
  voiceEngine: "os",
  openaiApiKey: "",
  anthropicApiKey: "",
  googleApiKey: "",
  tavilyApiKey: "",
  visualTheme: "atelier",
  readMode: false,
  planningMode: false,
  realtimeTalk: true,
  talkIdleSecs: 180,
  talkMaxMins: 15,
  talkDefaultPtt: false,
  realtimeVoice: "auto",
  contextProfile: "expanded",
  ctxHistoryTurns: 24,
  ctxRagChars: 48000,
  ctxMaxOutputTokens: 8192,
  liveMarketEnabled: true,
  isLoading: false,
};

export interface SettingsActions {
  loadSettingsAndAgents: () => Promise<void>;
  refreshModels: () => Promise<void>;
  setAgentMode: (value: string) => Promise<void>;
  setAgenticMode: (value: boolean) => Promise<void>;
  setTeamMemberMode: (value: boolean) => Promise<void>;
  setClaudeCliPath: (value: string) => Promise<void>;
  setVoiceGender: (value: string) => Promise<void>;
  setVoiceEngine: (value: string) => Promise<void>;
  setOpenaiApiKey: (value: string) => Promise<void>;
  setAnthropicApiKey: (value: string) => Promise<void>;
  setGoogleApiKey: (value: string) => Promise<void>;
  setTavilyApiKey: (value: string) => Promise<void>;
  setVisualTheme: (value: string) => Promise<void>;
  setReadMode: (value: boolean) => Promise<void>;
  setPlanningMode: (value: boolean) => Promise<void>;
  setRealtimeTalk: (value: boolean) => Promise<void>;
  setTalkIdleSecs: (value: number) => Promise<void>;
  setTalkMaxMins: (value: number) => Promise<void>;
  setTalkDefaultPtt: (value: boolean) => Promise<void>;
  setRealtimeVoice: (value: string) => Promise<void>;
  setContextProfile: (value: ContextProfileId) => Promise<void>;
  setCtxHistoryTurns: (value: number) => Promise<void>;
  setCtxRagChars: (value: number) => Promise<void>;
  setCtxMaxOutputTokens: (value: number) => Promise<void>;
  setLiveMarketEnabled: (value: boolean) => Promise<void>;
  addCustomModel: (model: CustomModelConfig) => Promise<void>;
  removeCustomModel: (id: string) => Promise<void>;
}

export type SettingsState = SettingsValues & SettingsActions;

// "custom-" + engine + "-" + the creation time in milliseconds.
export function newCustomModelId(engine: string, now: number = Date.now()): string {
  return `custom-${engine}-${now}`;
}

// The theme goes on the document at once and into the device's copy that
// the document reads before any script runs. The dev server's document
// carries no stored theme, so its preload reads the browser's own storage.
function showTheme(id: ThemeId): void {
  applyThemeToDocument(id);
  try {
    deviceStorage.set(THEME_STORAGE_KEY, id);
    localStorage.setItem(THEME_STORAGE_KEY, id);
  } catch {
    // A theme that is not remembered is applied again at the next load.
  }
}

const text = (value: boolean | number | string) => String(value);

// An answer that is no list reads as no models, so the views can count them.
const listOf = (models: unknown): ListedModel[] => (Array.isArray(models) ? (models as ListedModel[]) : []);

// What the load takes over from the back end's answer: each value only when
// it passes its test, otherwise the store keeps its own.
function fromSettings(s: Partial<AppSettings>): Partial<SettingsValues> {
  const out: Partial<SettingsValues> = {};
  const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";
  if (nonEmpty(s.agentMode)) out.agentMode = s.agentMode;
  if (nonEmpty(s.claudeCliPath)) out.claudeCliPath = s.claudeCliPath;
  if (Array.isArray(s.customModels)) out.customModels = s.customModels as CustomModelConfig[];
  if (s.voiceGender === "male" || s.voiceGender === "female") out.voiceGender = s.voiceGender;
  if (s.voiceEngine === "os" || s.voiceEngine === "openai") out.voiceEngine = s.voiceEngine;
  for (const key of ["openaiApiKey", "anthropicApiKey", "googleApiKey", "tavilyApiKey"] as const) {
    const v = s[key];
    if (typeof v === "string") out[key] = v;
  }
  const flags = ["agenticMode", "teamMemberMode", "readMode", "planningMode", "realtimeTalk", "talkDefaultPtt", "liveMarketEnabled"] as const;
  for (const key of flags) {
    const v = s[key];
    if (typeof v === "boolean") out[key] = v;
  }
  for (const key of ["talkIdleSecs", "talkMaxMins"] as const) {
    const v = s[key];
    if (isFiniteNumber(v)) out[key] = clampRounded(key, v);
  }
  if (typeof s.realtimeVoice === "string" && (REALTIME_VOICES as readonly string[]).includes(s.realtimeVoice)) {
    out.realtimeVoice = s.realtimeVoice;
  }

  // The page's own profile rule: the back end also reads aliases such as
  // "lean" or "max", but the page offers only the three profiles, so any
  // other stored name shows (and is kept) as "expanded".
  const named = typeof s.contextProfile === "string" ? s.contextProfile.toLowerCase() : "expanded";
  const profileId: ContextProfileId = named === "compact" || named === "maximum" ? named : "expanded";
  const profile = contextProfile(profileId);
  out.contextProfile = profileId;
  const limit = (key: LimitField, v: unknown, fallback: number) => (isFiniteNumber(v) ? clampRounded(key, v) : fallback);
  out.ctxHistoryTurns = limit("ctxHistoryTurns", s.ctxHistoryTurns, profile.historyTurns);
  out.ctxRagChars = limit("ctxRagChars", s.ctxRagChars, profile.ragChars);
  out.ctxMaxOutputTokens = limit("ctxMaxOutputTokens", s.ctxMaxOutputTokens, profile.maxOutputTokens);
  return out;
}

type Set = (patch: Partial<SettingsState> | ((s: SettingsState) => Partial<SettingsState>)) => void;
type Get = () => SettingsState;

// What the action builders share: the store's set and get, the save of one
// key and the re-read of the usable models.
interface Builder {
  set: Set;
  get: Get;
  save: (key: string, value: string, after?: () => Promise<void>, failure?: string) => Promise<void>;
  fetchModels: () => Promise<void>;
}

function builder(set: Set, get: Get): Builder {
  const fetchModels = async () => {
    const [availableAgents, listedModels] = await Promise.all([
      settingsCommands.detectAvailableAgents(),
      settingsCommands.listAvailableModels(),
    ]);
    set({ availableAgents: availableAgents ?? NO_AGENTS, listedModels: listOf(listedModels) });
  };

  // Saves one key; `after` runs inside the same failure handling.
  const save = async (key: string, value: string, after?: () => Promise<void>, failure = `Failed to save ${key}:`) => {
    try {
      await settingsCommands.saveSetting(key, value);
      if (after) await after();
    } catch (err) {
      console.error(failure, err);
    }
  };

  return { set, get, save, fetchModels };
}

// Setters of one key each: a flag, a text or a number within its range.
function keySetters({ set, save }: Builder) {
  const flag = (field: keyof SettingsValues, key: string) => (value: boolean) => {
    set({ [field]: value } as Partial<SettingsValues>);
    return save(key, text(value));
  };
  const plain = (field: keyof SettingsValues, key: string, after?: () => Promise<void>) => (value: string) => {
    set({ [field]: value } as Partial<SettingsValues>);
    return save(key, value, after);
  };
  const number = (field: LimitField, key: string, step = 1) => async (value: number) => {
    // A value that is no number would be stored as "NaN"; it is not a choice
    // the views can make, so it changes nothing.
    if (!Number.isFinite(value)) return;
    const [lo, hi] = LIMITS[field];
    const v = Math.min(hi, Math.max(lo, Math.round(value / step) * step));
    set({ [field]: v } as Partial<SettingsValues>);
    return save(key, text(v));
  };

  return { flag, plain, number };
}

function loadActions({ set, fetchModels }: Builder): Pick<SettingsActions, "loadSettingsAndAgents" | "refreshModels"> {
  return {
    loadSettingsAndAgents: async () => {
      set({ isLoading: true });
      try {
        const [settings, availableAgents, listedModels] = await Promise.all([
          settingsCommands.getSettings(),
          settingsCommands.detectAvailableAgents(),
          settingsCommands.listAvailableModels(),
        ]);
        const visualTheme = normalizeThemeId(settings?.theme);
        showTheme(visualTheme);
        set({
          ...fromSettings(settings ?? {}),
          visualTheme,
          availableAgents: availableAgents ?? NO_AGENTS,
          listedModels: listOf(listedModels),
          isLoading: false,
        });
      } catch (err) {
        console.error("Failed to load settings or available agents:", err);
        set({ isLoading: false });
      }
    },

    refreshModels: async () => {
      try {
        await fetchModels();
      } catch (err) {
        console.warn("Failed to refresh models:", err);
      }
    },
  };
}

function settingActions(b: Builder): Omit<SettingsActions, "loadSettingsAndAgents" | "refreshModels" | "setContextProfile" | CustomModelAction> {
  const { set, save, fetchModels } = b;
  const { flag, plain, number } = keySetters(b);
  return {
    setAgentMode: plain("agentMode", "agent_mode"),
    setAgenticMode: flag("agenticMode", "agentic_mode"),
    setTeamMemberMode: flag("teamMemberMode", "team_member_mode"),
    setClaudeCliPath: plain("claudeCliPath", "claude_cli_path"),
    setVoiceGender: plain("voiceGender", "voice_gender"),
    setVoiceEngine: plain("voiceEngine", "voice_engine"),
    setOpenaiApiKey: plain("openaiApiKey", "openai_api_key", fetchModels),
    setAnthropicApiKey: plain("anthropicApiKey", "anthropic_api_key", fetchModels),
    setGoogleApiKey: plain("googleApiKey", "google_api_key", fetchModels),
    setTavilyApiKey: plain("tavilyApiKey", "tavily_api_key"),
    setVisualTheme: (value) => {
      const id = normalizeThemeId(value);
      set({ visualTheme: id });
      showTheme(id);
      return save("theme", id);
    },
    setReadMode: flag("readMode", "read_mode"),
    setPlanningMode: flag("planningMode", "planning_mode"),
    setRealtimeTalk: flag("realtimeTalk", "realtime_talk"),
    setTalkIdleSecs: number("talkIdleSecs", "talk_idle_secs"),
    setTalkMaxMins: number("talkMaxMins", "talk_max_mins"),
    setTalkDefaultPtt: flag("talkDefaultPtt", "talk_default_ptt"),
    setRealtimeVoice: plain("realtimeVoice", "realtime_voice"),
    setCtxHistoryTurns: number("ctxHistoryTurns", "ctx_history_turns"),
    setCtxRagChars: number("ctxRagChars", "ctx_rag_chars", 1000),
    setCtxMaxOutputTokens: number("ctxMaxOutputTokens", "ctx_max_output_tokens"),
    setLiveMarketEnabled: flag("liveMarketEnabled", "live_market_enabled"),
  };
}

// A profile sets its three limits with it, each saved under its own key.
function contextProfileAction({ set }: Builder): SettingsActions["setContextProfile"] {
  return async (id) => {
    const p = contextProfile(id);
    set({
      contextProfile: p.id,
      ctxHistoryTurns: p.historyTurns,
      ctxRagChars: p.ragChars,
      ctxMaxOutputTokens: p.maxOutputTokens,
    });
    try {
      await Promise.all([
        settingsCommands.saveSetting("context_profile", p.id),
        settingsCommands.saveSetting("ctx_history_turns", text(p.historyTurns)),
        settingsCommands.saveSetting("ctx_rag_chars", text(p.ragChars)),
        settingsCommands.saveSetting("ctx_max_output_tokens", text(p.maxOutputTokens)),
      ]);
    } catch (err) {
      console.error("Failed to save context_profile:", err);
    }
  };
}

type CustomModelAction = "addCustomModel" | "removeCustomModel";

function customModelActions({ set, get, save, fetchModels }: Builder): Pick<SettingsActions, CustomModelAction> {
  const saveCustomModels = (failure: string, extra?: () => Promise<void>) =>
    save("custom_models", JSON.stringify(get().customModels), async () => {
      if (extra) await extra();
      await fetchModels();
    }, failure);

  return {
    addCustomModel: (model) => {
      set((s) => ({ customModels: [...s.customModels, model] }));
      return saveCustomModels("Failed to save custom_models:");
    },
    removeCustomModel: (id) => {
      set((s) => ({
        customModels: s.customModels.filter((m) => m.id !== id),
        agentMode: s.agentMode === id ? "auto" : s.agentMode,
      }));
      return saveCustomModels("Failed to update custom_models:", async () => {
        if (get().agentMode === "auto") await settingsCommands.saveSetting("agent_mode", "auto");
      });
    },
  };
}

export const useSettingsStore = create<SettingsState>()((set, get) => {
  const b = builder(set, get);
  return {
    ...initialSettingsState,
    ...loadActions(b),
    ...settingActions(b),
    setContextProfile: contextProfileAction(b),
    ...customModelActions(b),
  };
});
