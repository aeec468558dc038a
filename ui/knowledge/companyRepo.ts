// The company knowledge repository browser's state: the listing and its
// selection, the file open in the reader, and the admin's sync, publish and
// delete runs.
import { useCallback, useEffect, useRef, useState } from "react";
import type { KbFile } from "./types";
import { settingsCommands, type KbSyncStatus } from "../settings";
import { knowledgeCommands } from "./commands";
import { runWithStatus } from "./statusRun";

export function effectivePrefix(prefix: string | null | undefined): string | null {
  const trimmed = (prefix ?? "").trim();
  return trimmed && trimmed !== "." ? trimmed : null;
}

export function deleteQuestion(paths: string[]): string {
  return paths.length === 1
    ? `Delete "${paths[0]}" from the company knowledge repo? This commits and pushes to Git.`
    : `Delete ${paths.length} files from the company knowledge repo? This commits and pushes to Git.`;
}

const progressTo = (set: (text: string) => void) => (p: { message?: string } | null) => {
  if (p?.message) set(p.message);
};

// The sync status and the files under `listPrefix` (all of them for null);
// a reload drops from the selection what is no longer listed.
export function useRepoListing(listPrefix: string | null) {
  const [sync, setSync] = useState<KbSyncStatus | null>(null);
  const [files, setFiles] = useState<KbFile[]>([]);
  const [selected, setSelected] = useState<Set<string>>(new Set());

  const load = useCallback(async () => {
    try {
      const [nextSync, nextFiles] = await Promise.all([
        settingsCommands.getKbSyncStatus(),
        knowledgeCommands.listKbFiles(listPrefix),
      ]);
      setSync(nextSync);
      setFiles(nextFiles);
      const listed = new Set(nextFiles.map((f) => f.relativePath));
      setSelected((s) => new Set([...s].filter((p) => listed.has(p))));
    } catch (err) {
      console.warn("Failed to load company knowledge:", err);
    }
  }, [listPrefix]);

  useEffect(() => {
    void load();
  }, [load]);

  const toggle = (path: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  return { sync, setSync, files, setFiles, selected, setSelected, toggle, load, listPrefix };
}

export type RepoListing = ReturnType<typeof useRepoListing>;

// The file open in the reader; a later open wins over a read in flight.
export function useRepoReader() {
  const [openFile, setOpenFile] = useState<KbFile | null>(null);
  const [content, setContent] = useState("");
  const [loadingFile, setLoadingFile] = useState(false);
  const openRef = useRef<KbFile | null>(null);
  openRef.current = openFile;

  const open = async (file: KbFile) => {
    setOpenFile(file);
    setContent("");
    setLoadingFile(true);
    try {
      const text = await knowledgeCommands.readKbFile(file.relativePath);
      if (openRef.current === file) setContent(text);
    } catch {
      if (openRef.current === file) setContent("Failed to load file.");
    } finally {
      if (openRef.current === file) setLoadingFile(false);
    }
  };
  const close = () => {
    setOpenFile(null);
    setContent("");
  };
  // Closes the reader when it shows one of `paths`.
  const closeIfShowing = (paths: string[]) => {
    const current = openRef.current;
    if (current && paths.includes(current.relativePath)) close();
  };
  return { openFile, content, loadingFile, open, close, closeIfShowing };
}

export type RepoReader = ReturnType<typeof useRepoReader>;

// The admin's runs against the repository, one at a time, and the status
// line they write.
export function useRepoRuns(listing: RepoListing, reader: RepoReader, projectId: string | null | undefined) {
  const [syncing, setSyncing] = useState(false);
  const [publishing, setPublishing] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [status, setStatus] = useState("");

  const run = (setBusy: (busy: boolean) => void, startText: string, step: () => Promise<void>) =>
    runWithStatus({ setBusy, setText: setStatus }, startText, step);
  const runSync = () =>
    run(setSyncing, "Starting sync...", async () => {
      const next = await settingsCommands.syncKnowledgeRepo(progressTo(setStatus));
      listing.setSync(next);
      listing.setFiles(await knowledgeCommands.listKbFiles(listing.listPrefix));
    });
  const publish = async () => {
    if (!projectId) return;
    await run(setPublishing, "Publishing local memory to company KB...", async () => {
      const result = await knowledgeCommands.publishMemoryToKb(projectId, progressTo(setStatus));
      setStatus(result.message);
      await listing.load();
    });
  };
  const remove = async (paths: string[]) => {
    if (paths.length === 0) return;
    if (!window.confirm(deleteQuestion(paths))) return;
    await run(setDeleting, `Deleting ${paths.length} file(s)...`, async () => {
      const result = await knowledgeCommands.deleteKbFiles(paths, progressTo(setStatus));
      setStatus(result.message);
      listing.setSelected(new Set());
      reader.closeIfShowing(paths);
      await listing.load();
    });
  };
  return { syncing, publishing, deleting, busy: syncing || publishing || deleting, status, setStatus, runSync, publish, remove };
}

export type RepoRuns = ReturnType<typeof useRepoRuns>;
