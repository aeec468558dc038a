// One asynchronous method per back-end command, joined from the feature
// folders' slices; views use their own folder's slice. This object is what
// the window exposes to the end-to-end suite and a developer's console.
import { type EventHandler, type Unsubscribe } from "./api/events";
import { subscribe } from "./api/transport";
import { sessionCommands } from "./shared/sessionCommands";
import { chatCommands } from "./chat";
import { journalCommands } from "./journal";
import { knowledgeCommands } from "./knowledge";
import { settingsCommands } from "./settings";
import { talkCommands } from "./talk";
import { teamCommands } from "./team";

export const commandApi = {
  ...knowledgeCommands,
  ...sessionCommands,
  ...chatCommands,
  ...settingsCommands,
  ...talkCommands,
  ...teamCommands,
  ...journalCommands,

  // ---- events without a command: feed-done, analysis-log-<id>,
  // context-match-attached, realtime-event and the talk-orb events.
  on: (event: string, handler: EventHandler): Promise<Unsubscribe> => subscribe(event, handler),
};

export type CommandApi = typeof commandApi;
