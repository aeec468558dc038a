// Settings, the model list, the detected runners and provider usage.
import { call } from "../api/call";
import type { AppSettings, AvailableAgents, ListedModel } from "./types";
import type { JsonRecord } from "../shared/types";

export const settingsCommands = {
  getSettings: () => call<AppSettings>("get_settings"),
  listAvailableModels: () => call<ListedModel[]>("list_available_models"),
  detectAvailableAgents: () => call<AvailableAgents>("detect_available_agents"),
  saveSetting: (key: string, value: string) => call<null>("save_setting", { key, value }),
  fetchProviderUsage: () => call<JsonRecord[]>("fetch_provider_usage"),
};
