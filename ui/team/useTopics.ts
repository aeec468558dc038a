// The topics tab's state: the organisation's topics and, in the member
// view, the project's files that narrow them; the open topic with its items;
// the rename in progress. Answers that arrive after the tab closed, or after
// a newer question, change nothing.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import type { KnowledgeArtifact, KnowledgeContext } from "./types";
import { knowledgeCommands, type KnowledgeFile } from "../knowledge";
import { codePoints, errorText } from "../util/text";
import { teamCommands } from "./commands";
import { namesMatch } from "./topicText";

type SetError = (error: string | null) => void;

// Whether an item is one of the project's files by its title or source path.
export function itemMatchesFiles(item: KnowledgeArtifact, files: KnowledgeFile[]): boolean {
  return files.some((f) => namesMatch(item.title, f.filename) || (!!item.sourcePath && namesMatch(item.sourcePath, f.filename)));
}

// Whether the tab is still shown, and the member view's narrowing pass.
interface Liveness {
  alive: MutableRefObject<boolean>;
  pass: MutableRefObject<number>;
}

function useLiveness(): Liveness {
  const alive = useRef(true);
  const pass = useRef(0);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      pass.current++;
    };
  }, []);
  return { alive, pass };
}

export interface ExpandedTopic {
  expandedTopicId: string | null;
  expandedItems: KnowledgeArtifact[];
  // Read by answers that arrive later than the render they started in.
  expandedRef: MutableRefObject<string | null>;
  collapse: () => void;
  toggle: (topic: KnowledgeContext) => void;
}

function useExpandedTopic(alive: MutableRefObject<boolean>, setError: SetError): ExpandedTopic {
  const [expandedTopicId, setExpandedTopicId] = useState<string | null>(null);
  const [expandedItems, setExpandedItems] = useState<KnowledgeArtifact[]>([]);
  const expandedRef = useRef<string | null>(null);
  expandedRef.current = expandedTopicId;
  const collapse = () => {
    expandedRef.current = null;
    setExpandedTopicId(null);
    setExpandedItems([]);
  };
  const toggle = (topic: KnowledgeContext) => {
    if (expandedTopicId === topic.id) {
      collapse();
      return;
    }
    expandedRef.current = topic.id;
    setExpandedTopicId(topic.id);
    setExpandedItems([]);
    teamCommands
      .listContextArtifacts(topic.id)
      .then((items) => {
        if (alive.current && expandedRef.current === topic.id) setExpandedItems(items);
      })
      .catch((err) => {
        if (alive.current) setError(errorText(err));
      });
  };
  return { expandedTopicId, expandedItems, expandedRef, collapse, toggle };
}

interface ListsInput {
  member: boolean;
  activeProjectId: string | null;
  alive: MutableRefObject<boolean>;
  expanded: ExpandedTopic;
  setError: SetError;
}

function useTopicLists({ member, activeProjectId, alive, expanded, setError }: ListsInput) {
  const [topics, setTopics] = useState<KnowledgeContext[]>([]);
  const [projectFiles, setProjectFiles] = useState<KnowledgeFile[]>([]);
  const [loading, setLoading] = useState(false);
  const { expandedRef, collapse } = expanded;
  const collapseNow = useRef(collapse);
  collapseNow.current = collapse;

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const list = await teamCommands.listContexts();
      if (!alive.current) return;
      setTopics(list);
      let files: KnowledgeFile[] = [];
      if (member && activeProjectId) files = await knowledgeCommands.listKnowledgeFiles(activeProjectId);
      if (!alive.current) return;
      setProjectFiles(files);
      const open = expandedRef.current;
      if (open && !list.some((t) => t.id === open)) collapseNow.current();
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, [member, activeProjectId, alive, expandedRef, setError]);

  useEffect(() => {
    void load();
  }, [load, expanded.expandedTopicId]);
  return { topics, projectFiles, loading, load };
}

// The member view's narrowing: one listing at a time, in list order; a
// newer pass voids an older one.
function useSharedTopics(member: boolean, topics: KnowledgeContext[], projectFiles: KnowledgeFile[], pass: MutableRefObject<number>) {
  const [sharedTopics, setSharedTopics] = useState<KnowledgeContext[]>([]);
  useEffect(() => {
    const mine = ++pass.current;
    if (!member || projectFiles.length === 0) {
      setSharedTopics([]);
      return;
    }
    void (async () => {
      const kept: KnowledgeContext[] = [];
      for (const topic of topics) {
        let items: KnowledgeArtifact[];
        try {
          items = await teamCommands.listContextArtifacts(topic.id);
        } catch {
          if (mine !== pass.current) return;
          continue;
        }
        if (mine !== pass.current) return;
        if (items.some((i) => itemMatchesFiles(i, projectFiles)) || projectFiles.some((f) => namesMatch(topic.name, f.filename)))
          kept.push(topic);
      }
      if (mine === pass.current) setSharedTopics(kept);
    })();
  }, [member, topics, projectFiles, pass]);
  return sharedTopics;
}

export interface TopicRename {
  renamingTopicId: string | null;
  renameText: string;
  setRenameText: (text: string) => void;
  start: (topic: KnowledgeContext) => void;
  close: () => void;
  save: (topic: KnowledgeContext) => Promise<void>;
}

function useTopicRename(alive: MutableRefObject<boolean>, setError: SetError, load: () => Promise<void>): TopicRename {
  const [renamingTopicId, setRenamingTopicId] = useState<string | null>(null);
  const [renameText, setRenameText] = useState("");
  const renamingRef = useRef<string | null>(null);
  const start = (topic: KnowledgeContext) => {
    renamingRef.current = topic.id;
    setRenamingTopicId(topic.id);
    setRenameText(topic.name);
  };
  const close = () => {
    renamingRef.current = null;
    setRenamingTopicId(null);
    setRenameText("");
  };
  const save = async (topic: KnowledgeContext) => {
    if (renamingRef.current !== topic.id) return;
    const name = renameText.trim();
    if (codePoints(name).length < 2) return;
    try {
      await teamCommands.renameContext(topic.id, name);
      if (!alive.current || renamingRef.current !== topic.id) return;
      close();
      void load();
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
  };
  return { renamingTopicId, renameText, setRenameText, start, close, save };
}

export function useTopics(member: boolean, activeProjectId: string | null) {
  const { alive, pass } = useLiveness();
  const [error, setError] = useState<string | null>(null);
  const expanded = useExpandedTopic(alive, setError);
  const lists = useTopicLists({ member, activeProjectId, alive, expanded, setError });
  const sharedTopics = useSharedTopics(member, lists.topics, lists.projectFiles, pass);
  const rename = useTopicRename(alive, setError, lists.load);

  const strengthen = () => {
    const id = expanded.expandedTopicId;
    if (!id) return;
    teamCommands
      .strengthenContextFromUsage(id)
      .then(() => {
        if (alive.current) void lists.load();
      })
      .catch(() => undefined);
  };
  const shown = member ? sharedTopics : lists.topics;
  const visibleItems = member ? expanded.expandedItems.filter((i) => itemMatchesFiles(i, lists.projectFiles)) : expanded.expandedItems;
  return { error, loading: lists.loading, load: lists.load, shown, visibleItems, expanded, rename, strengthen };
}
