// The company repository browser's list: an admin's select-all bar and the
// file rows with their select and delete buttons, or the empty box.
import { CheckSquare, Loader2, Square, Trash2 } from "lucide-react";
import type { KbFile } from "./types";
import { localDateTime, plural } from "./display";
import type { RepoListing, RepoReader, RepoRuns } from "./companyRepo";

interface ListProps {
  admin: boolean;
  listing: RepoListing;
  reader: RepoReader;
  runs: RepoRuns;
  actionDisabled: boolean;
}

interface RowProps extends ListProps {
  file: KbFile;
}

function RepoFileRow({ file, admin, listing, reader, runs, actionDisabled }: RowProps) {
  const isSelected = listing.selected.has(file.relativePath);
  let facts = file.category || "docs";
  if ((file.wordCount ?? 0) > 0) facts += ` \u00b7 ${plural(file.wordCount ?? 0, "word")}`;
  if (file.updatedAt) facts += ` \u00b7 Updated ${localDateTime(file.updatedAt)}`;
  return (
    <li
      data-path={file.relativePath}
      data-selected={isSelected}
      className={`flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 hover:bg-secondary ${isSelected ? "bg-primary/10" : ""}`}
      onClick={() => void reader.open(file)}
    >
      {admin && (
        <button
          type="button"
          title={isSelected ? "Deselect" : "Select to delete"}
          aria-label={isSelected ? "Deselect" : "Select to delete"}
          className="shrink-0"
          onClick={(e) => {
            e.stopPropagation();
            listing.toggle(file.relativePath);
          }}
        >
          {isSelected ? <CheckSquare size={14} /> : <Square size={14} />}
        </button>
      )}
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm">{file.relativePath}</div>
        <div className="truncate text-xs text-muted-foreground">{facts}</div>
      </div>
      {admin && (
        <button
          type="button"
          title="Delete from knowledge repo"
          aria-label="Delete from knowledge repo"
          disabled={actionDisabled}
          className="shrink-0 rounded p-1 text-destructive hover:bg-destructive/10 disabled:opacity-40"
          onClick={(e) => {
            e.stopPropagation();
            void runs.remove([file.relativePath]);
          }}
        >
          {runs.deleting ? <Loader2 size={12} className="animate-spin" /> : <Trash2 size={12} />}
        </button>
      )}
    </li>
  );
}

function SelectAllBar({ listing, actionDisabled }: { listing: RepoListing; actionDisabled: boolean }) {
  const { files, selected, setSelected } = listing;
  const allSelected = files.length > 0 && files.every((f) => selected.has(f.relativePath));
  return (
    <div className="flex items-center gap-2 text-xs">
      <button
        type="button"
        className="text-primary disabled:opacity-50"
        disabled={actionDisabled}
        onClick={() => setSelected(allSelected ? new Set() : new Set(files.map((f) => f.relativePath)))}
      >
        {allSelected ? "Deselect all" : "Select all"}
      </button>
      <span className="text-muted-foreground" data-testid="company-kb-selected">
        {selected.size > 0 ? `${selected.size} selected` : "Tap \u25a1 then Delete"}
      </span>
    </div>
  );
}

export function RepoFileList(props: ListProps) {
  return (
    <>
      {props.admin && <SelectAllBar listing={props.listing} actionDisabled={props.actionDisabled} />}
      <ul className="min-h-0 flex-1 space-y-1 overflow-y-auto" data-testid="company-kb-list">
        {props.listing.files.map((file) => (
          <RepoFileRow key={file.relativePath} file={file} {...props} />
        ))}
      </ul>
    </>
  );
}

export function RepoEmpty({ wrongFolder, prefix, workspace, hint }: { wrongFolder: boolean; prefix: string | null; workspace: string; hint: string }) {
  return (
    <div className="rounded-lg border border-dashed border-border p-4 text-center" data-testid="company-kb-empty">
      <div className="text-sm font-medium">
        {wrongFolder ? `No files under \`${prefix}\`` : workspace === "My Knowledge" ? "My Knowledge is empty" : "No KB files indexed yet"}
      </div>
      <div className="mt-1 text-xs text-muted-foreground">
        {wrongFolder ? "Wrong-folder publishes may be at the repo root \u2014 use \u201cShow all repo files\u201d above." : hint}
      </div>
    </div>
  );
}
