// The journal's public entry: its view and its command slice.
export { JournalView } from "./JournalView";
export { journalCommands } from "./commands";
