// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initialSettingsState, useSettingsStore } from "./settingsStore";
import { deviceStorage } from "../api/deviceStorage";
import { resetTransport, setTransport } from "../api/transport";
import type { AppSettings } from "./types";
import { FakeTransport, type Call } from "../test/fakeTransport";

// The answer of get_settings on an empty database.
const EMPTY_DB: AppSettings = {
  claudeCliPath: null,
  confluenceBaseUrl: null,
  confluenceToken: null,
  defaultMemoryPath: null,
  theme: "obsidian",
  agentMode: "auto",
  customModels: null,
  voiceGender: null,
  voiceEngine: null,
  openaiApiKey: null,
  anthropicApiKey: null,
  googleApiKey: null,
  tavilyApiKey: null,
  webSearchEnabled: null,
  agenticMode: null,
  teamMemberMode: null,
  knowledgeRepoUrl: null,
  knowledgeRepoBranch: null,
  readMode: null,
  planningMode: null,
  realtimeTalk: null,
  talkIdleSecs: null,
  talkMaxMins: null,
  talkDefaultPtt: null,
  realtimeVoice: null,
  contextProfile: null,
  ctxHistoryTurns: null,
  ctxRagChars: null,
  ctxMaxOutputTokens: null,
  liveMarketEnabled: null,
};

let fake: FakeTransport;
let settings: Partial<AppSettings>;
const saves = () => fake.calls.filter((c) => c.cmd === "save_setting").map((c) => c.args);
const store = () => useSettingsStore.getState();

beforeEach(() => {
  settings = { ...EMPTY_DB };
  fake = new FakeTransport();
  fake.respond = ({ cmd }: Call) => {
    if (cmd === "get_settings") return settings;
    if (cmd === "detect_available_agents") return { claudeCli: true, geminiCli: false, ollamaCli: false, openai: false, anthropic: false, google: false };
    if (cmd === "list_available_models") return [{ id: "claude-sonnet", name: "Claude Sonnet", badge: "Anthropic", description: "d", provider: "anthropic" }];
    return null;
  };
  setTransport(fake);
  useSettingsStore.setState(initialSettingsState);
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.className = "";
});
afterEach(() => {
  resetTransport();
  vi.restoreAllMocks();
});

describe("loading", () => {
  it("loads an empty database as obsidian, auto, expanded 24/48000/8192 and talk 180 s / 15 min", async () => {
    const pending = store().loadSettingsAndAgents();
    expect(store().isLoading).toBe(true);
    await pending;
    const s = store();
    expect([s.visualTheme, s.agentMode, s.contextProfile, s.ctxHistoryTurns, s.ctxRagChars, s.ctxMaxOutputTokens]).toEqual([
      "obsidian", "auto", "expanded", 24, 48000, 8192,
    ]);
    expect([s.talkIdleSecs, s.talkMaxMins, s.isLoading, s.availableAgents.claudeCli, s.listedModels.length]).toEqual([180, 15, false, true, 1]);
    expect(document.documentElement.dataset.theme).toBe("obsidian");
    expect(document.documentElement.className).toBe("dark");
    expect(deviceStorage.get("quenza-theme")).toBe("obsidian");
    expect(new Set(fake.calls.map((c) => c.cmd))).toEqual(new Set(["get_settings", "detect_available_agents", "list_available_models", "plugin:storage|set"]));
  });

  it.each<[string, Partial<AppSettings>, Partial<Record<string, unknown>>]>([
    ["knowledge characters clamped", { ctxRagChars: 250000 }, { ctxRagChars: 200000 }],
    ["knowledge characters not rounded to 1000", { ctxRagChars: 12345 }, { ctxRagChars: 12345 }],
    ["a missing limit takes the profile's", { contextProfile: "compact", ctxRagChars: null, ctxHistoryTurns: 30 }, { contextProfile: "compact", ctxRagChars: 24000, ctxHistoryTurns: 30, ctxMaxOutputTokens: 4096 }],
    ["idle seconds clamped", { talkIdleSecs: 45, talkMaxMins: 90 }, { talkIdleSecs: 60, talkMaxMins: 60 }],
    ["unknown voice and gender ignored", { realtimeVoice: "robot", voiceGender: "other", voiceEngine: "openai" }, { realtimeVoice: "auto", voiceGender: "female", voiceEngine: "openai" }],
    ["profile in another case", { contextProfile: "Maximum" }, { contextProfile: "maximum", ctxHistoryTurns: 40, ctxRagChars: 96000, ctxMaxOutputTokens: 16384 }],
    ["a back-end alias shows as expanded", { contextProfile: "lean" }, { contextProfile: "expanded", ctxHistoryTurns: 24 }],
    ["empty texts: keys taken, mode and path not", { agentMode: "", claudeCliPath: "", openaiApiKey: "" }, { agentMode: "auto", claudeCliPath: "", openaiApiKey: "" }],
    ["booleans and custom models", { realtimeTalk: false, agenticMode: true, customModels: [] }, { realtimeTalk: false, agenticMode: true, customModels: [] }],
    ["custom models that are no list ignored", { customModels: { a: 1 } }, { customModels: [] }],
  ])("%s", async (_name, given, expected) => {
    Object.assign(settings, given);
    await store().loadSettingsAndAgents();
    const s = store() as unknown as Record<string, unknown>;
    for (const [key, value] of Object.entries(expected)) expect([key, s[key]]).toEqual([key, value]);
  });

  it("keeps every default and logs when a command fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    fake.respond = ({ cmd }) => {
      if (cmd === "list_available_models") throw "database is locked";
      return settings;
    };
    await store().loadSettingsAndAgents();
    expect(error).toHaveBeenCalledWith("Failed to load settings or available agents:", "database is locked");
    const { loadSettingsAndAgents: _l, ...rest } = store();
    void _l;
    expect(Object.fromEntries(Object.entries(rest).filter(([, v]) => typeof v !== "function"))).toEqual(initialSettingsState);
  });
});

describe("saving", () => {
  it.each([
    [8499, "8000"],
    [8500, "9000"],
    [1, "8000"],
    [999999, "200000"],
  ])("setCtxRagChars(%d) saves %s", async (value, written) => {
    await store().setCtxRagChars(value);
    expect(saves()).toEqual([{ key: "ctx_rag_chars", value: written }]);
    expect(store().ctxRagChars).toBe(Number(written));
  });

  it("writes booleans and numbers as text, clamped", async () => {
    await store().setAgenticMode(true);
    await store().setTalkIdleSecs(45.4);
    await store().setCtxMaxOutputTokens(5000.6);
    expect(saves()).toEqual([
      { key: "agentic_mode", value: "true" },
      { key: "talk_idle_secs", value: "60" },
      { key: "ctx_max_output_tokens", value: "5001" },
    ]);
  });

  it("a profile saves its four keys; a single limit afterwards only that limit", async () => {
    await store().setContextProfile("compact");
    expect(saves()).toEqual([
      { key: "context_profile", value: "compact" },
      { key: "ctx_history_turns", value: "12" },
      { key: "ctx_rag_chars", value: "24000" },
      { key: "ctx_max_output_tokens", value: "4096" },
    ]);
    await store().setCtxHistoryTurns(30);
    expect(saves().at(-1)).toEqual({ key: "ctx_history_turns", value: "30" });
    expect(store().contextProfile).toBe("compact");
  });

  it("keeps the change and logs only the key's name when saving fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    fake.respond = () => {
      throw "disk I/O error";
    };
    await expect(store().setOpenaiApiKey("sk-secret")).resolves.toBeUndefined();
    expect(store().openaiApiKey).toBe("sk-secret");
    expect(error).toHaveBeenCalledWith("Failed to save openai_api_key:", "disk I/O error");
    expect(JSON.stringify(error.mock.calls)).not.toContain("sk-secret");
  });

  it("an AI key refreshes the models, the search key does not", async () => {
    await store().setAnthropicApiKey("k");
    expect(fake.calls.map((c) => c.cmd).sort()).toEqual(["detect_available_agents", "list_available_models", "save_setting"]);
    fake.calls = [];
    await store().setTavilyApiKey("t");
    expect(fake.calls.map((c) => c.cmd)).toEqual(["save_setting"]);
  });

  it("removing the current custom model saves the list and agent_mode auto", async () => {
    const model = { id: "custom-ollama-1", name: "Llama", provider: "ollama", modelId: "llama3", description: "" };
    await store().addCustomModel(model);
    expect(saves()).toEqual([{ key: "custom_models", value: JSON.stringify([model]) }]);
    await store().setAgentMode(model.id);
    fake.calls = [];
    await store().removeCustomModel(model.id);
    expect(store().agentMode).toBe("auto");
    expect(saves()).toEqual([
      { key: "custom_models", value: "[]" },
      { key: "agent_mode", value: "auto" },
    ]);
    expect(fake.calls.map((c) => c.cmd)).toContain("list_available_models");
  });

  it("a theme is normalised, applied, remembered and saved", async () => {
    await store().setVisualTheme(" Light ");
    expect(store().visualTheme).toBe("editorial");
    expect(document.documentElement.className).toBe("light");
    expect(deviceStorage.get("quenza-theme")).toBe("editorial");
    expect(saves()).toEqual([{ key: "theme", value: "editorial" }]);
  });
});
