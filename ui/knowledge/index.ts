// Knowledge's public entry: the panel and dialogs the shell places, its
// command slice, and the file choice, display and duplicate rules other
// features share.
export { AddProjectDialog } from "./AddProjectDialog";
export { AlreadySharedHost } from "./AlreadySharedDialog";
export { BusinessUploadDialog } from "./BusinessUploadDialog";
export { type UploadVault } from "./businessUpload";
export { KnowledgePanel, type PanelViews } from "./KnowledgePanel";
export { RefusalList } from "./RefusalList";
export { TeamNoteDialog } from "./TeamNoteDialog";
export { chooseFiles, type Chosen, fileBytes, type Refusal, uploadEach } from "./choose";
export { openCitedSource, useCitedSourceStore } from "./citedSource";
export { knowledgeCommands } from "./commands";
export { fileDisplayTitle, fileKind, plural } from "./display";
export { answerDuplicateChoice, askDuplicateChoice, type DuplicateChoice, registerDuplicateOpener } from "./duplicates";
export { knowledgeLabel } from "./labels";
export { type KnowledgeFile } from "./types";
