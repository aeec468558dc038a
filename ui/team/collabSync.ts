// The team knowledge import: what the control plane learned from the team's
// rooms goes into the back end as topics, items and memory files, and its
// promotions become team notes in the company knowledge repository.
import { cpPath } from "../shared/controlPlane";
import { knowledgeCommands } from "../knowledge";
import { collabRequest } from "./collab";
import { teamCommands } from "./commands";

export interface CollabContext {
  id: string;
  name: string;
  summary: string;
  confidence: number | null;
}

export interface CollabExtract {
  id: string;
  kind: string;
  title: string;
  body: string;
  status: string;
  confidence: number | null;
  contextNames?: string[];
}

export interface CollabPromotion {
  id: string;
  kind: string;
  title: string;
  body: string;
}

export interface CollabSyncPayload {
  contexts?: CollabContext[];
  extracts?: CollabExtract[];
  promotions?: CollabPromotion[];
}

export interface CollabSyncResult {
  synced: boolean;
  contexts: number;
  extracts: number;
  promoted: number;
  payload?: CollabSyncPayload;
}

const NOT_SYNCED: CollabSyncResult = { synced: false, contexts: 0, extracts: 0, promoted: 0 };

export const noteTypeOf = (kind: string) => (kind === "decision" ? "decisions" : "notes");
export const promotionNote = (p: CollabPromotion) => `# ${p.title}\n\n${p.body}\n\n_Auto-promoted from AI Team Collaboration_\n`;

const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const ack = (promotionId: string, status: "promoted" | "skipped") =>
  collabRequest(cpPath("/collab/promotions", promotionId) + "/ack", { method: "POST", body: JSON.stringify({ status }) });

async function runSync(projectId: string): Promise<CollabSyncResult> {
  await collabRequest("/collab/jobs/process", { method: "POST" }).catch(() => undefined);
  let cursor: string | null = null;
  try {
    cursor = await teamCommands.getCollabSyncCursor();
  } catch {
    cursor = null;
  }
  let payload: CollabSyncPayload;
  try {
    payload = await collabRequest<CollabSyncPayload>(cursor ? `/collab/sync?since=${encodeURIComponent(cursor)}` : "/collab/sync");
    const contexts = list<CollabContext>(payload.contexts).map((c) => ({
      id: c.id,
      name: c.name,
      summary: c.summary,
      confidence: c.confidence,
    }));
    const extracts = list<CollabExtract>(payload.extracts).map((e) => ({
      id: e.id,
      kind: e.kind,
      title: e.title,
      body: e.body,
      status: e.status,
      confidence: e.confidence,
      contextNames: list<string>(e.contextNames),
    }));
    await teamCommands.projectCollabKnowledge({ projectId, contexts, extracts });
  } catch (err) {
    console.warn("Collab sync failed", err);
    return { ...NOT_SYNCED };
  }
  let promoted = 0;
  for (const p of list<CollabPromotion>(payload.promotions)) {
    try {
      await knowledgeCommands.publishNoteToKb({ projectId, title: p.title, noteType: noteTypeOf(p.kind), content: promotionNote(p) });
      await ack(p.id, "promoted");
      promoted += 1;
    } catch {
      await ack(p.id, "skipped").catch(() => undefined);
    }
  }
  return {
    synced: true,
    contexts: list(payload.contexts).length,
    extracts: list(payload.extracts).length,
    promoted,
    payload,
  };
}

// Imports of one window run one after another: two overlapping ones would
// publish a promotion twice before either acknowledged it.
let queue: Promise<unknown> = Promise.resolve();

// Never rejects: callers learn only `synced` false.
export function syncCollabKnowledge(projectId: string | null | undefined): Promise<CollabSyncResult> {
  if (!projectId) return Promise.resolve({ ...NOT_SYNCED });
  const run = queue.then(() => runSync(projectId)).catch((err: unknown) => {
    console.warn("Collab sync failed", err);
    return { ...NOT_SYNCED };
  });
  queue = run;
  return run;
}

// The extracts this window has already been given: the service repeats the
// last minutes of changes, and a re-sent extract is nothing newly learned.
const seenExtractIds = new Set<string>();

export function newlyLearned(result: CollabSyncResult): number {
  let n = 0;
  for (const e of list<CollabExtract>(result.payload?.extracts)) {
    const id = typeof e?.id === "string" ? e.id : "";
    if (id && seenExtractIds.has(id)) continue;
    if (id) seenExtractIds.add(id);
    n += 1;
  }
  return n;
}

export function forgetLearnedForTests(): void {
  seenExtractIds.clear();
  queue = Promise.resolve();
}

// What the team chat runs after a send and on a room's refresh: `extracts`
// counts what this window learned for the first time.
export interface TeamImportResult {
  synced: boolean;
  extracts: number;
}
export const teamKnowledgeImport: { run: (projectId: string | null) => Promise<TeamImportResult> } = {
  run: async (projectId) => {
    const result = await syncCollabKnowledge(projectId);
    return { synced: result.synced, extracts: result.synced ? newlyLearned(result) : 0 };
  },
};
