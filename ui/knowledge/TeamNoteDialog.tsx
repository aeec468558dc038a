// A short note written into the company knowledge repository, in the
// member wording or the full one.
import { useEffect, useRef, useState } from "react";
import { Loader2 } from "lucide-react";
import { useOrgSessionStore } from "../shared/orgSession";
import { isBusinessAudience, isTeamWorkspace, isWorkspaceAdmin, workspaceWording } from "../shared/workspace";
import type { OrgSession } from "../shared/orgSession";
import { cutCodePoints, errorText } from "../util/text";
import { knowledgeCommands } from "./commands";
import { Modal, ModalHeader } from "../shared/Modal";

export type NoteTypeId = "notes" | "decisions" | "onboarding" | "incidents";

interface NoteType {
  id: NoteTypeId;
  label: string;
  hint: string;
}

const MEMBER_TYPES: NoteType[] = [
  { id: "notes", label: "Note", hint: "Anything useful for the team" },
  { id: "decisions", label: "Decision", hint: "Something we agreed on" },
  { id: "onboarding", label: "How-to", hint: "Getting started tips" },
  { id: "incidents", label: "Issue", hint: "What went wrong and how we fixed it" },
];

const FULL_TYPES: NoteType[] = [
  { id: "decisions", label: "Decision", hint: "Architecture / product decisions" },
  { id: "onboarding", label: "Onboarding", hint: "How to get started on this area" },
  { id: "incidents", label: "Incident", hint: "Postmortems / war-room notes" },
  { id: "notes", label: "Note", hint: "General team memory" },
];

export const TITLE_LIMIT = 80;

// The initial title when given, else the first content line that is not
// empty once its heading marks are gone, else "Team note".
export function defaultNoteTitle(initialTitle: string, initialContent: string): string {
  const title = initialTitle.trim();
  if (title) return cutCodePoints(title, TITLE_LIMIT);
  for (const line of initialContent.split(/\r?\n/)) {
    const text = line.replace(/^#+\s*/, "").trim();
    if (text) return cutCodePoints(text, TITLE_LIMIT);
  }
  return "Team note";
}

export function usesMemberWording(session: OrgSession | null): boolean {
  return isTeamWorkspace(session) && (isBusinessAudience(session) || !isWorkspaceAdmin(session));
}

interface Props {
  open: boolean;
  projectId: string;
  initialTitle?: string;
  initialContent: string;
  onClose: () => void;
  onPublished?: (text: string) => void;
}

// The note being written: reset each time the dialog opens, published with
// the progress in its status line, closed shortly after it is saved.
function useTeamNote(props: Props, member: boolean, workspace: string) {
  const { open, projectId, initialTitle = "", initialContent, onClose, onPublished } = props;
  const preselected: NoteTypeId = member ? "notes" : "decisions";
  const [title, setTitle] = useState("");
  const [content, setContent] = useState("");
  const [noteType, setNoteType] = useState<NoteTypeId>(preselected);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (!open) return;
    setTitle(defaultNoteTitle(initialTitle, initialContent));
    setContent(initialContent);
    setNoteType(preselected);
    setStatus("");
    setError("");
    // Reset only when the dialog opens; the inputs may change while it is up.
  }, [open]);

  useEffect(() => () => {
    if (closeTimer.current) clearTimeout(closeTimer.current);
  }, []);

  const publish = async () => {
    const t = title.trim();
    const c = content.trim();
    if (!t || !c) {
      setError("Title and content are required.");
      return;
    }
    setBusy(true);
    setError("");
    setStatus(member ? "Saving for the team\u2026" : `Publishing to ${workspace}\u2026`);
    try {
      const result = await knowledgeCommands.publishNoteToKb({ projectId, title: t, noteType, content: c }, (p) => {
        if (p?.message) setStatus(p.message);
      });
      const text = member ? "Saved for the team." : result.message;
      setStatus(text);
      onPublished?.(text);
      closeTimer.current = setTimeout(onClose, 700);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return { title, setTitle, content, setContent, noteType, setNoteType, status, error, busy, publish };
}

type TeamNote = ReturnType<typeof useTeamNote>;

function NoteTypePicker({ note, member }: { note: TeamNote; member: boolean }) {
  const types = member ? MEMBER_TYPES : FULL_TYPES;
  return (
    <div className="text-sm">
      <span className="mb-1 block font-medium">{member ? "What kind of note?" : "Type"}</span>
      <div className="grid grid-cols-2 gap-2" role="radiogroup">
        {types.map((t) => (
          <button
            key={t.id}
            type="button"
            role="radio"
            aria-checked={note.noteType === t.id}
            data-note-type={t.id}
            disabled={note.busy}
            onClick={() => note.setNoteType(t.id)}
            className={`rounded-md border p-2 text-left ${note.noteType === t.id ? "border-primary bg-primary/10" : "border-border hover:border-primary/40"}`}
          >
            <span className="block text-sm font-medium">{t.label}</span>
            <span className="block text-xs text-muted-foreground">{t.hint}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

function NoteFields({ note, member }: { note: TeamNote; member: boolean }) {
  const { busy } = note;
  return (
    <div className="mt-3 min-h-0 flex-1 space-y-3 overflow-y-auto">
      <label className="block text-sm">
        <span className="mb-1 block font-medium">Title</span>
        <input
          value={note.title}
          disabled={busy}
          placeholder={member ? "e.g. How we handle refunds" : "e.g. Retry policy for order submit"}
          onChange={(e) => note.setTitle(e.target.value)}
          className="w-full rounded-md border border-input bg-background px-2 py-1.5 text-sm"
        />
      </label>
      <NoteTypePicker note={note} member={member} />
      <label className="block text-sm">
        <span className="mb-1 block font-medium">Content</span>
        <textarea
          rows={10}
          value={note.content}
          disabled={busy}
          onChange={(e) => note.setContent(e.target.value)}
          className={`w-full resize-y rounded-md border border-input bg-background px-2 py-1.5 text-sm ${member ? "" : "font-mono"}`}
        />
      </label>
      {note.status && <p className="text-xs text-muted-foreground" data-testid="team-note-status">{note.status}</p>}
      {note.error && <p className="text-xs text-red-500" data-testid="team-note-error">{note.error}</p>}
    </div>
  );
}

export function TeamNoteDialog(props: Props) {
  const session = useOrgSessionStore((s) => s.session);
  const member = usesMemberWording(session);
  const wording = workspaceWording(session);
  const note = useTeamNote(props, member, wording.workspace);
  const { busy } = note;

  if (!props.open || !isTeamWorkspace(session)) return null;

  const close = () => {
    if (!busy) props.onClose();
  };

  return (
    <Modal testId="team-note-dialog" label="Team note" onClose={close} locked={busy}>
      <ModalHeader
        title={member ? "Save for the team" : `Publish to ${wording.publishMemory}`}
        subtitle={member ? "Teammates can ask about this later" : `Saves into ${wording.workspace} for your org`}
        onClose={close}
        locked={busy}
      />
      <NoteFields note={note} member={member} />
      <div className="mt-4 flex justify-end gap-2">
        <button type="button" disabled={busy} className="rounded-md px-3 py-1.5 text-sm hover:bg-secondary" onClick={close}>
          Cancel
        </button>
        <button
          type="button"
          disabled={busy}
          className="inline-flex items-center gap-1.5 rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground disabled:opacity-60"
          onClick={() => void note.publish()}
        >
          {busy && <Loader2 size={14} className="animate-spin" />}
          {busy ? (member ? "Saving\u2026" : "Publishing\u2026") : member ? "Save" : "Publish"}
        </button>
      </div>
    </Modal>
  );
}
