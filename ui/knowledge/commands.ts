// Projects, their knowledge files and uploads, retrieval, repository
// analysis and the shared knowledge repository.
import { call, orNull, sub, toBase64, type Bytes, type Opt } from "../api/call";
import { streamCall, withKbProgress } from "../api/streaming";
import { sessionCommands } from "../shared/sessionCommands";
import type { Unsubscribe } from "../api/events";
import type { AnalysisProgress, JsonRecord, Project } from "../shared/types";
import type { CompanyKbWorkspace, KbDeleteResult, KbFile, KbNote, KbNotePublishResult, KbPublishResult, KbReuseStatus, KnowledgeDuplicate, KnowledgeFile, NewProject, QaCacheStats, RagIndexStatus } from "./types";
import type { KbSyncProgress } from "../api/streaming";

type ProgressCallback = (progress: KbSyncProgress) => void;

export const knowledgeCommands = {
  // ---- projects
  listProjects: sessionCommands.listProjects,
  addProject: (project: NewProject) => call<Project>("add_project", { project }),
  deleteProject: (id: string) => call<null>("delete_project", { id }),
  updateProjectStatus: (id: string, status: string) => call<null>("update_project_status", { id, status }),
  updateProjectKbFolder: (projectId: string, kbFolderPath?: Opt<string>) =>
    call<null>("update_project_kb_folder", { projectId, kbFolderPath: orNull(kbFolderPath) }),

  // ---- knowledge import
  listKnowledgeFiles: (projectId: string) => call<KnowledgeFile[]>("list_knowledge_files", { projectId }),
  readKnowledgeFile: (filepath: string) => call<string>("read_knowledge_file", { filepath }),
  checkKnowledgeDuplicates: (projectId: string, sourcePaths: string[]) =>
    call<KnowledgeDuplicate[]>("check_knowledge_duplicates", { projectId, sourcePaths }),
  importKnowledgeFiles: (projectId: string, sourcePaths: string[], onDuplicate: Opt<string> = "keepBoth") =>
    call<KnowledgeFile[]>("import_knowledge_files", {
      projectId,
      sourcePaths,
      onDuplicate: onDuplicate ?? "keepBoth",
    }),
  saveTempUpload: (bytes: Bytes, filename: string) =>
    call<string>("save_temp_upload", { bytesBase64: toBase64(bytes), filename }),
  saveFileBytes: (path: string, bytes: Bytes) =>
    call<null>("save_file_bytes", { path, bytesBase64: toBase64(bytes) }),

  // ---- retrieval
  getRagStatus: (projectId: string) => call<RagIndexStatus>("get_rag_status", { projectId }),
  reindexRag: (projectId: string) => call<RagIndexStatus>("reindex_rag", { projectId }),
  getQaCacheStats: (projectId: string) => call<QaCacheStats>("get_qa_cache_stats", { projectId }),
  clearQaCache: (projectId: string) => call<QaCacheStats>("clear_qa_cache", { projectId }),
  listQaCache: (projectId: string) => call<JsonRecord[]>("list_qa_cache", { projectId }),

  // ---- repository analysis
  analyzeProject: (
    projectId: string,
    onProgress: (progress: AnalysisProgress) => void,
    onDone: () => void,
  ): Promise<Unsubscribe> =>
    streamCall(
      [
        sub(`analysis-progress-${projectId}`, (p) => onProgress(p as AnalysisProgress)),
        { event: `analysis-done-${projectId}`, handler: () => onDone(), terminal: true },
      ],
      "analyze_project",
      { projectId },
    ),
  cancelAnalysis: (projectId: string) => call<null>("cancel_project_analysis", { projectId }),

  // ---- shared knowledge repository
  getKbReuseStatus: (projectId: string) => call<KbReuseStatus>("get_kb_reuse_status", { projectId }),
  readKbFile: (relativePath: string) => call<string>("read_kb_file", { relativePath }),
  listKbFiles: (folderPrefix?: Opt<string>) =>
    call<KbFile[]>("list_kb_files", { folderPrefix: orNull(folderPrefix) }),
  ensureCompanyKbWorkspace: () => call<CompanyKbWorkspace | null>("ensure_company_kb_workspace"),
  deleteKbFiles: (relativePaths: string[], onProgress?: ProgressCallback) =>
    withKbProgress<KbDeleteResult>("delete_kb_files", { relativePaths }, onProgress),
  publishMemoryToKb: (projectId: string, onProgress?: ProgressCallback) =>
    withKbProgress<KbPublishResult>("publish_memory_to_kb", { projectId }, onProgress),
  publishNoteToKb: ({ projectId, title, noteType, content }: KbNote, onProgress?: ProgressCallback) =>
    withKbProgress<KbNotePublishResult>("publish_note_to_kb", { projectId, title, noteType, content }, onProgress),
  importKbToMemory: (projectId: string, onProgress?: ProgressCallback) =>
    withKbProgress<KbPublishResult>("import_kb_to_memory", { projectId }, onProgress),
};
