// The chat turn's, the agent's and the feeds' events, as the back end sends them.

export interface QaCacheHit {
  cached: boolean;
  entryId: string | null;
  answer: string;
  matchedQuestion: string | null;
  similarity: number;
  message: string;
}

export interface ChatModelEvent {
  label: string;
  id: string;
  provider: string;
}

// The page's one progress record for agent and feed work.
export interface AgentStep {
  step: string;
  message: string;
  progress: number;
  total: number;
}

export interface AgentProjectEvent {
  projectId: string;
  projectName: string;
}

export interface FeedMapCandidate {
  folder: string;
  slug: string;
  projectId: string | null;
  projectName: string | null;
  score: number;
}

export interface FeedMapConfirmEvent {
  needsConfirm: boolean;
  sourceUrl: string;
  sourceType: string;
  sourceSlug: string;
  proposedFolder: string;
  proposedScore: number;
  candidates: FeedMapCandidate[];
  createNewFolder: string;
}

export type RecentTurn = [string, string];
