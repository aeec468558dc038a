// The organisation vault at the control plane: the storage mode, copying a
// project's knowledge and journal files into the vault, and the backup line
// of a chat answer about files just fed into knowledge.
import { controlPlaneBaseUrl, controlPlaneRequest, getControlPlaneToken } from "../shared/controlPlane";
import { journalCommands } from "../journal";
import { knowledgeCommands, plural, type UploadVault } from "../knowledge";

export type VaultMode = "local" | "secured";
export interface VaultRecord {
  mode: VaultMode | string;
}

export interface VaultSyncResult {
  synced: number;
  skipped: boolean;
  blocked?: number;
  reason?: string;
}

export const VAULT_OFF_REASON = "Cloud vault is off \u2014 choose Quenza Secured under Knowledge storage first.";
export const VAULT_NOT_CONFIGURED = "Cloud vault not configured yet (Azure Blob). Files stay on this device.";
export const NOT_SIGNED_IN = "Not signed in to cloud account";
// The reasons of a set-up with no cloud vault at all, as against a vault
// whose check failed.
const NO_VAULT_REASONS = new Set([NOT_SIGNED_IN, VAULT_OFF_REASON, VAULT_NOT_CONFIGURED]);
const MARKDOWN = "text/markdown; charset=utf-8";
const SAFETY_PHRASES = ["blocked by vault", "blocked:", "vault_safety", "malware", "executable", "path traversal"];
const MAX_SAMPLES = 3;

const message = (err: unknown) => (err instanceof Error ? err.message : typeof err === "string" ? err : String(err ?? ""));
export const isSafetyRefusal = (text: string) => SAFETY_PHRASES.some((p) => text.toLowerCase().includes(p));

// The organisation's vault record, or null without a token or for an
// answer outside 2xx; a transport failure rejects.
export async function readVaultStatus(): Promise<VaultRecord | null> {
  const token = getControlPlaneToken();
  if (!token) return null;
  const response = await fetch(`${controlPlaneBaseUrl()}/org/vault`, { headers: { Authorization: `Bearer ${token}` } });
  if (!response.ok) return null;
  try {
    const body = (await response.json()) as { vault?: VaultRecord } | null;
    return body?.vault ?? null;
  } catch {
    return null;
  }
}

const post = (path: string, body: unknown) => controlPlaneRequest(path, { method: "POST", body: JSON.stringify(body) });

// Why no cloud copy can be made now, or null when the organisation's vault
// is on and configured. Never rejects: a failed check is a reason too.
export async function vaultUnavailableReason(): Promise<string | null> {
  if (!getControlPlaneToken()) return NOT_SIGNED_IN;
  try {
    const vault = await readVaultStatus();
    if (vault?.mode !== "secured") return VAULT_OFF_REASON;
    const status = await controlPlaneRequest<{ configured?: boolean }>("/org/files/status");
    if (status.configured !== true) return VAULT_NOT_CONFIGURED;
  } catch (err) {
    return message(err) || "Vault status check failed";
  }
  return null;
}

// What a sync has done so far: files copied, files the vault's safety scan
// refused, and a few of the refusals' texts.
interface Tally {
  synced: number;
  blocked: number;
  samples: string[];
}

type Upload = (name: string, send: () => Promise<unknown>, warning: string) => Promise<void>;

// One copy into the vault; a failure is counted (a safety refusal) or
// logged, and the sync goes on with the next file.
function uploader(tally: Tally): Upload {
  return async (name, send, warning) => {
    try {
      await send();
      tally.synced += 1;
    } catch (err) {
      const text = message(err);
      if (isSafetyRefusal(text)) {
        tally.blocked += 1;
        if (tally.samples.length < MAX_SAMPLES) tally.samples.push(`${name}: ${text}`);
        console.warn("Blocked by vault safety scan:", name, text);
      } else {
        console.warn(warning, name, err);
      }
    }
  };
}

async function uploadKnowledgeFiles(projectId: string, upload: Upload): Promise<void> {
  const files = await knowledgeCommands.listKnowledgeFiles(projectId);
  for (const file of files) {
    const content = await knowledgeCommands.readKnowledgeFile(file.filepath).catch((err: unknown) => {
      console.warn("Vault sync failed for", file.filename, err);
      return "";
    });
    if (!content.trim()) continue;
    const filename = file.filename.endsWith(".md") ? file.filename : `${file.filename}.md`;
    await upload(file.filename, () => post("/org/files", { projectId, filename, content, sourceLabel: file.filename, contentType: MARKDOWN }), "Vault sync failed for");
  }
}

// A journal file's content, or null (logged) when it cannot be read: the
// sync goes on with the next one.
async function readOrWarn(read: () => Promise<string>, warning: string, filename: string): Promise<string | null> {
  try {
    return await read();
  } catch (err) {
    console.warn(warning, filename, err);
    return null;
  }
}

async function uploadJournalAsset(projectId: string, asset: Record<string, unknown>, upload: Upload): Promise<void> {
  const path = String(asset.absolutePath ?? "");
  const filename = String(asset.vaultFilename ?? "");
  const entry = `${String(asset.entryDate ?? "")}:${String(asset.entryId ?? "")}`;
  const warning = "Vault journal sync failed for";
  if (asset.kind === "markdown") {
    const content = await readOrWarn(() => journalCommands.readJournalTextFile(path), warning, filename);
    if (content === null || !content.trim()) return;
    const contentType = typeof asset.contentType === "string" && asset.contentType ? asset.contentType : MARKDOWN;
    await upload(filename, () => post("/org/files", { projectId, filename, content, sourceLabel: `journal:${entry}`, contentType }), warning);
  } else if (asset.kind === "image") {
    const dataUrl = await readOrWarn(() => journalCommands.readJournalImageDataUrl(path), warning, filename);
    if (dataUrl === null) return;
    const comma = dataUrl.indexOf(",");
    const contentBase64 = comma >= 0 ? dataUrl.slice(comma + 1) : dataUrl;
    await upload(filename, () => post("/org/files/binary", { projectId, filename, contentBase64, sourceLabel: `journal-media:${entry}` }), warning);
  }
}

async function uploadJournalAssets(projectId: string, upload: Upload): Promise<void> {
  let assets: Array<Record<string, unknown>> = [];
  try {
    assets = await journalCommands.listJournalVaultAssets(projectId);
  } catch (err) {
    console.warn("Journal vault listing failed", err);
  }
  for (const asset of assets) await uploadJournalAsset(projectId, asset, upload);
}

function syncResult({ synced, blocked, samples }: Tally): VaultSyncResult {
  const sampleText = samples.join(" \u00b7 ");
  if (synced === 0 && blocked > 0) {
    return { synced: 0, skipped: false, blocked, reason: `Blocked by vault safety scan (${blocked} file(s)). ${sampleText}` };
  }
  const result: VaultSyncResult = { synced, skipped: false };
  if (blocked > 0) {
    result.blocked = blocked;
    result.reason = `Synced ${synced}; blocked ${blocked} by vault safety scan. ${sampleText}`;
  }
  return result;
}

// Copies the project's knowledge files, then its journal files, into the
// vault one at a time. Rejects only when the knowledge files cannot be listed.
export async function syncProjectKnowledgeToOrgVault(projectId: string): Promise<VaultSyncResult> {
  const unavailable = await vaultUnavailableReason();
  if (unavailable !== null) return { synced: 0, skipped: true, reason: unavailable };
  const tally: Tally = { synced: 0, blocked: 0, samples: [] };
  const upload = uploader(tally);
  await uploadKnowledgeFiles(projectId, upload);
  await uploadJournalAssets(projectId, upload);
  return syncResult(tally);
}

// After a journal or strategy save: a copy in the background, its outcome
// of no concern to the saver.
export function copyToVaultInBackground(projectId: string): void {
  void syncProjectKnowledgeToOrgVault(projectId).catch((err: unknown) => console.warn("Background vault copy failed:", err));
}

// The business upload's note on its vault copy: none on a set-up without a
// cloud vault, where the files only ever stay on this device.
export function vaultCopyNote(r: VaultSyncResult): string {
  if (r.skipped && r.reason && NO_VAULT_REASONS.has(r.reason)) return "";
  if (r.skipped) return r.reason ? ` Local copy ready. (${r.reason})` : " Local copy ready.";
  return r.synced > 0 ? ` Cloud vault: ${plural(r.synced, "file")} encrypted at rest.` : "";
}

export const businessUploadVault: UploadVault = {
  unavailableReason: vaultUnavailableReason,
  copy: async (projectId) => vaultCopyNote(await syncProjectKnowledgeToOrgVault(projectId)),
};

// The answer's backup line for a sync's outcome (a rejection as its error).
export function backupStatusLine(outcome: { result: VaultSyncResult } | { error: unknown }): string {
  if ("error" in outcome) return `Saved on this device. Cloud backup failed: ${message(outcome.error)}`;
  const r = outcome.result;
  const blocked = r.blocked ?? 0;
  if (r.skipped) return r.reason ? `Saved on this device. Cloud backup: ${r.reason}` : "Saved on this device. Cloud backup not synced yet.";
  if (blocked > 0 && r.synced === 0) return `Saved on this device. ${r.reason || "Some files were blocked for safety before cloud backup."}`;
  if (blocked > 0) return `Saved on this device and backed up ${r.synced} file(s) securely. ${r.reason ?? ""}`.trim();
  return r.synced > 0 ? `Saved on this device and backed up ${r.synced} file(s) to your secure cloud.` : "Saved on this device. Nothing new to back up yet.";
}

const STATUS_PHRASE = /(?:Indexed on this device|Saved for your team on this device|Saved on this device)[^\n]*/i;
const BACKUP_LINE = /(- \*\*Backup:\*\*)[^\n]*/i;
const VAULT_SENTENCE = /Use Admin → Vault to sync to Azure cloud vault\./i;

// The answer with its status line, its backup line and the vault hint
// rewritten (each first occurrence, any case).
export function applyBackupStatus(content: string, line: string): string {
  return content
    .replace(STATUS_PHRASE, () => line)
    .replace(BACKUP_LINE, (_m, head: string) => `${head} ${line}`)
    .replace(VAULT_SENTENCE, "");
}
