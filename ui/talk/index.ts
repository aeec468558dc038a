// Talk's public entry: the talk controllers and views the chat places, the
// orb view, speech and its command slice.
export { ClassicTalk } from "./ClassicTalk";
export { TalkDock } from "./TalkDock";
export { TalkOrbView } from "./TalkOrbView";
export { TalkOverlay } from "./TalkOverlay";
export { talkCommands } from "./commands";
export { talkOrbState, useTalkOrbLifecycle } from "./orbLifecycle";
export { RealtimeTalkController } from "./realtime/RealtimeTalkController";
export { speakAloud, type SpeechEngine, stopAllSpeech } from "./speech";
export { type TalkState } from "./talkState";
export { type TalkMode } from "./talkText";
export { type RealtimeContextTurn } from "./types";
