import type { OrgSession } from "../shared/orgSession";
import type { KnowledgeFile } from "../knowledge";
import type { Project } from "../shared/types";

// A signed-in team admin of a tech workspace unless fields say otherwise.
export const testSession = (fields: Partial<OrgSession> = {}): OrgSession => ({
  orgId: "org-1",
  orgName: "Acme",
  role: "admin",
  segment: "it",
  audience: "tech",
  userId: "user-1",
  userName: "Ann",
  userEmail: "ann@acme.test",
  branding: { productName: "Quenza", companyName: "Acme", assistantIntro: "I'm your AI teammate for Acme." },
  membersCanViewCompanyKb: false,
  ...fields,
});

export const testProject = (id: string, fields: Partial<Project> = {}): Project => ({
  id,
  name: id,
  type: "git_local",
  url: null,
  localPath: null,
  memoryPath: null,
  status: "pending",
  lastAnalyzedAt: null,
  createdAt: "2026-01-01T00:00:00Z",
  orgId: "org-1",
  ...fields,
});

export const testFile = (id: string, filename: string, fields: Partial<KnowledgeFile> = {}): KnowledgeFile => ({
  id,
  projectId: "p1",
  filename,
  filepath: `/mem/${filename}`,
  category: null,
  wordCount: null,
  updatedAt: "2026-01-01T00:00:00Z",
  addedByUserId: null,
  ...fields,
});
