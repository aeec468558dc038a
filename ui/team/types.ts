// Topics of context intelligence and their items, as the back end sends them.

// A topic of context intelligence.
export interface KnowledgeContext {
  id: string;
  orgId: string;
  name: string;
  aliases: string[];
  summary: string;
  status: string;
  artifactCount: number;
  createdAt: string;
  updatedAt: string;
}

// An item grouped into topics: an imported file, an image or a saved chat.
export interface KnowledgeArtifact {
  id: string;
  orgId: string;
  projectId: string | null;
  kind: "document" | "image" | "chat_summary" | string;
  title: string;
  sourcePath: string | null;
  contentPreview: string;
  createdAt: string;
  updatedAt: string;
}

// The payload of `context-match-attached`: an item attached to a topic on
// the back end's own judgement.
export interface AttachedMatchEvent {
  linkId: string;
  contextId: string;
  contextName: string;
  artifactId: string;
  artifactTitle: string;
  score: number;
}
