// Records several features exchange with the back end, with the field names
// it sends. Records that no view reads yet are kept open (`JsonRecord`) until
// a view needs their fields.

export type JsonRecord = Record<string, unknown>;

export interface ProjectMetadata {
  isCompanyKb?: boolean;
  kbFolderPath?: string;
  [key: string]: unknown;
}

export interface Project {
  id: string;
  name: string;
  type: string;
  url: string | null;
  localPath: string | null;
  memoryPath: string | null;
  status: string;
  lastAnalyzedAt: string | null;
  createdAt: string;
  metadata?: ProjectMetadata | null;
  orgId: string | null;
}

export interface Conversation {
  id: string;
  projectId: string;
  title: string;
  createdAt: string;
  updatedAt: string;
  userId?: string;
}

export interface RagCitation {
  source: string;
  sourcePath: string;
  heading: string;
  score: number;
  // The lines of the file the cited chunk spans, from 1, when known.
  startLine?: number;
  endLine?: number;
  // A code source's cited lines.
  excerpt?: string;
}

// A message as the back end stores it.
export interface StoredMessage {
  id: string;
  conversationId: string;
  role: "user" | "assistant";
  content: string;
  createdAt: string;
  modelLabel?: string;
  // Listed with an answer saved with its sources.
  citations?: RagCitation[];
}

export interface AnalysisProgress {
  step: string;
  progress: number;
  total: number;
  message: string;
}

// The signed-in workspace as this device keeps it (orgSession.ts).
export interface Branding {
  productName: string;
  companyName: string;
  assistantIntro: string;
}

export interface OrgSession {
  orgId: string;
  orgName: string;
  role: string;
  segment: string;
  audience: string;
  userId: string;
  userName: string;
  userEmail: string;
  branding: Branding;
  membersCanViewCompanyKb: boolean;
  // A stored session may carry more; it is kept as it is.
  [key: string]: unknown;
}
