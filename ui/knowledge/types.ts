// Projects' knowledge files, retrieval and the shared knowledge repository,
// as the back end sends them.
import type { Project } from "../shared/types";

export interface NewProject {
  name: string;
  type: string;
  url?: string | null;
  localPath?: string | null;
  memoryPath?: string | null;
  orgId?: string | null;
}

export interface KnowledgeFile {
  id: string;
  projectId: string;
  filename: string;
  filepath: string;
  category: string | null;
  wordCount: number | null;
  updatedAt: string;
  addedByUserId: string | null;
  // The file an import converted into this one ("report.pdf"), when known.
  sourceName?: string | null;
}

export interface KnowledgeDuplicate {
  sourcePath: string;
  sourceName: string;
  existingNames: string[];
}

export interface RagIndexStatus {
  chunkCount: number;
  projectChunks: number;
  companyKbChunks: number;
  codeChunks: number;
  message: string;
}

export interface QaCacheStats {
  entryCount: number;
  totalHits: number;
  message: string;
}

export interface KbFile {
  id: string;
  relativePath: string;
  filepath: string;
  category: string | null;
  wordCount: number | null;
  updatedAt: string | null;
}

export interface KbDeleteResult {
  deleted: number;
  paths: string[];
  committed: boolean;
  pushed: boolean;
  message: string;
}

export interface KbPublishResult {
  folder: string;
  filesCopied: number;
  committed: boolean;
  pushed: boolean;
  message: string;
}

/** A note published to the shared knowledge repository. */
export interface KbNote {
  projectId: string;
  title: string;
  noteType: string;
  content: string;
}

export interface KbNotePublishResult {
  relativePath: string;
  folder: string;
  noteType: string;
  committed: boolean;
  pushed: boolean;
  message: string;
}

export interface KbReuseStatus {
  configured: boolean;
  folder: string;
  fileCount: number;
  hasDocs: boolean;
  message: string;
}

export interface CompanyKbWorkspace {
  project: Project;
  conversationId: string;
}
