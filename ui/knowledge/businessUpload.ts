// The business audience's upload: the files picked, the workspace they go
// to, and the import with its progress, refusals and cloud copy.
import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { useOrgSessionStore } from "../shared/orgSession";
import { useLayoutStore } from "../shared/layoutStore";
import { errorText } from "../util/text";
import { pickedNames, pickedPaths, pickFiles, type Picked, type Refusal } from "./choose";
import { knowledgeCommands } from "./commands";
import { markProjectReady, progressLine, watchImport, type ImportWatch } from "./importFlow";
import { plural } from "./display";
import { businessProjectName } from "./projectNames";
import { useProjectStore } from "../shared/projectStore";
import type { Project } from "../shared/types";

export const BUSINESS_EXTENSIONS = ["xlsx", "xls", "ods", "csv", "docx", "pdf", "txt", "md", "markdown", "jpg", "jpeg", "png", "webp", "gif"];
export const CLOSE_AFTER_MS = 1400;

// The organisation's vault as the dialog uses it; the shell hands in the
// team workspace's.
export interface UploadVault {
  // Why no cloud copy can be made now, or null when one can.
  unavailableReason: () => Promise<string | null>;
  // Copies the project into the vault and gives the note on how that went.
  copy: (projectId: string) => Promise<string>;
}

export type Destination = "current" | "new";

// The workspace that is open, when files can go into it: the company
// knowledge comes from the shared repository, not from uploads.
function currentWorkspace(): Project | null {
  const { projects, activeProjectId } = useProjectStore.getState();
  const project = projects.find((p) => p.id === activeProjectId);
  return project && project.type !== "kb" && project.metadata?.isCompanyKb !== true ? project : null;
}

// The dialog's state; a cloud copy is promised only once the organisation's
// vault is known to take one.
function useUploadState(vault: UploadVault) {
  const closeModal = useLayoutStore((s) => s.closeBusinessUploadModal);
  const [current] = useState(currentWorkspace);
  // The files picked and waiting for the user's choice of workspace.
  const [picked, setPicked] = useState<Picked | null>(null);
  const [destination, setDestination] = useState<Destination>(current ? "current" : "new");
  const [newName, setNewName] = useState("");
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [indexed, setIndexed] = useState(0);
  const [refused, setRefused] = useState<Refusal[]>([]);
  const [vaultReady, setVaultReady] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  useEffect(() => {
    let live = true;
    void vault.unavailableReason().then((reason) => {
      if (live) setVaultReady(reason === null);
    });
    return () => {
      live = false;
    };
  }, []);

  const reset = () => {
    setError(null);
    setStatus(null);
    setIndexed(0);
    setRefused([]);
  };
  return {
    vault, closeModal, current, picked, setPicked, destination, setDestination, newName, setNewName, busy, setBusy,
    status, setStatus, error, setError, indexed, setIndexed, refused, setRefused, vaultReady, timer, reset,
  };
}

export type UploadState = ReturnType<typeof useUploadState>;

async function chooseFiles(u: UploadState) {
  u.reset();
  try {
    const next = await pickFiles({ multiple: true, filters: [{ name: "Business files & photos", extensions: BUSINESS_EXTENSIONS }] });
    const names = pickedNames(next);
    if (names.length === 0) return;
    u.setPicked(next);
    u.setNewName(businessProjectName(names[0]));
  } catch (err) {
    u.setError(errorText(err) || "Upload failed. Please try again.");
  }
}

// The project the files go to. The import answers with every file of the
// project: the new ones are those it did not list before.
async function uploadTarget(u: UploadState, paths: string[]): Promise<{ project: Project; before: Set<string> }> {
  if (u.destination === "current" && u.current) {
    const project = u.current;
    return { project, before: new Set((await knowledgeCommands.listKnowledgeFiles(project.id)).map((f) => f.id)) };
  }
  u.setStatus("Creating your workspace\u2026");
  const orgId = useOrgSessionStore.getState().session?.orgId;
  const name = u.newName.trim() || businessProjectName(paths[0]);
  const project = await knowledgeCommands.addProject({ name, type: "git_local", ...(orgId ? { orgId } : {}) });
  useProjectStore.getState().addProject(project);
  return { project, before: new Set<string>() };
}

async function upload(u: UploadState) {
  if (!u.picked) return;
  u.reset();
  let watch: ImportWatch | null = null;
  u.setBusy(true);
  try {
    const chosen = await pickedPaths(u.picked);
    u.setPicked(null);
    const paths = chosen.paths;
    u.setRefused(chosen.refused);
    if (paths.length === 0) {
      // Every chosen file was refused on its way in: each is named.
      if (chosen.refused.length > 0) u.setStatus("No supported content found in the selection.");
      return;
    }
    const { project, before } = await uploadTarget(u, paths);
    useProjectStore.getState().setActiveProject(project.id);
    u.setStatus(`Importing ${plural(paths.length, "file")}\u2026`);
    watch = await watchImport(project.id, (p) => {
      const line = progressLine(p);
      // Files now convert side by side, so two steps can arrive before the
      // next frame; draw each one, or the dialog skips straight past it.
      if (line) flushSync(() => u.setStatus(line));
    });
    const files = (await knowledgeCommands.importKnowledgeFiles(project.id, paths)).filter((f) => !before.has(f.id));
    const allRefused = chosen.refused.concat(await watch.refused());
    u.setRefused(allRefused);
    u.setIndexed(files.length);
    await markProjectReady(project.id);
    if (files.length === 0) {
      u.setStatus("No supported content found in the selection.");
      return;
    }
    if (u.vaultReady) u.setStatus("Saving a secure cloud copy for your organization\u2026");
    const note = await u.vault.copy(project.id);
    u.setStatus(`Ready \u2014 ${plural(files.length, "file")} indexed.${note} Ask in Talk or Chat.`);
    // Named refusals stay on screen until the user closes the dialog.
    if (allRefused.length === 0) u.timer.current = setTimeout(u.closeModal, CLOSE_AFTER_MS);
  } catch (err) {
    u.setError(errorText(err) || "Upload failed. Please try again.");
    u.setStatus(null);
  } finally {
    watch?.stop();
    u.setBusy(false);
  }
}

export function useBusinessUpload(vault: UploadVault) {
  const u = useUploadState(vault);
  const close = () => {
    if (!u.busy) u.closeModal();
  };
  return { ...u, close, choose: () => chooseFiles(u), upload: () => upload(u) };
}

export type BusinessUpload = ReturnType<typeof useBusinessUpload>;
