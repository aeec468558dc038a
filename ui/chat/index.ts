// The chat's public entry: its view and onboarding, its command slice, the
// title rules the sidebar shows, and what the start-up and the vault test use.
export { AgenticOnboarding } from "./AgenticOnboarding";
export { ChatView } from "./ChatView";
export { annotateCloudBackup } from "./cloudBackup";
export { chatCommands } from "./commands";
export { linkKind } from "./feeds";
export { displayTitle, emptyChatTitle, isPlaceholderTitle } from "./titles";
