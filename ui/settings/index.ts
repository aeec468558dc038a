// Settings' public entry: the settings store every feature reads, the model
// picker, provider health, the settings dialog and its command slice.
export { ModelModePicker } from "./ModelModePicker";
export { SettingsView } from "./SettingsView";
export { settingsCommands } from "./commands";
export { providerFromErrorText, recordProviderHealth } from "./providerHealth";
export { initialSettingsState, useSettingsStore } from "./settingsStore";
export { THEME_OPTIONS } from "./themes";
export { type KbSyncStatus } from "./types";
