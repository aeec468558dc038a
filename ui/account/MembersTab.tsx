// The administration console's members tab: the organisation's members at
// the control plane with their roles and blocks, invite links, and whether
// members see the company knowledge tab.
import { Copy, Loader2, RefreshCw, Trash2, Users } from "lucide-react";
import { cpPath } from "../shared/controlPlane";
import { MAX_SHOWN_INVITES, roleChoice, roleHints, type OrgInvite, type OrgMember } from "./members";
import { useCopyLink, useInviteForm, useKbSwitch, useMemberLists, type MemberLists } from "./useMembers";

const button = "inline-flex items-center gap-1.5 rounded-md border border-border px-2.5 py-1 text-xs hover:bg-secondary disabled:opacity-60";
const field = "w-full rounded-md border border-border bg-background px-2 py-1.5 text-sm";

export function MembersTab() {
  const lists = useMemberLists();
  const { loading, error, load } = lists;
  return (
    <div data-testid="members-tab" className="space-y-4">
      <div className="flex items-start justify-between gap-3">
        <div>
          <h3 className="flex items-center gap-2 font-semibold">
            <Users size={16} /> Team
          </h3>
          <p className="text-xs text-muted-foreground">Invite members with a link, set roles, block or remove</p>
        </div>
        <button type="button" className={button} disabled={loading} onClick={() => void load()}>
          <RefreshCw size={14} className={loading ? "animate-spin" : undefined} /> Refresh
        </button>
      </div>

      {error && (
        <div role="alert" data-testid="members-error" className="rounded-md border border-red-500/50 bg-red-500/10 px-3 py-2 text-sm text-red-500">
          {error}
        </div>
      )}

      <KbSwitch lists={lists} />
      <InviteBox lists={lists} />
      <MemberList lists={lists} />
    </div>
  );
}

function KbSwitch({ lists }: { lists: MemberLists }) {
  const { saving, toggleKb } = useKbSwitch(lists);
  const showKb = lists.showKb;
  return (
    <div className="flex items-start justify-between gap-3 rounded-lg border border-border p-3">
      <div>
        <p className="text-sm font-medium">Show Company Knowledge tab to members</p>
        <p className="text-xs text-muted-foreground">
          Off by default. Members can still ask in chat; this only shows the file browser. Admins always see and manage the tab.
        </p>
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={showKb}
        aria-label="Show Company Knowledge tab to members"
        disabled={saving}
        onClick={() => void toggleKb()}
        className={`relative h-6 w-11 shrink-0 rounded-full transition-colors ${showKb ? "bg-primary" : "bg-muted"} disabled:opacity-60`}
      >
        <span className={`absolute top-0.5 h-5 w-5 rounded-full bg-background shadow transition-all ${showKb ? "left-5" : "left-0.5"}`} />
      </button>
    </div>
  );
}

function InviteBox({ lists }: { lists: MemberLists }) {
  const form = useInviteForm(lists);
  const { copied, copy } = useCopyLink(lists.setError);
  const lastLink = form.lastLink;
  const openInvites = lists.invites.filter((i) => !i.revokedAt).slice(0, MAX_SHOWN_INVITES);
  return (
    <div data-testid="invite-box" className="space-y-2 rounded-lg border border-border p-3">
      <p className="text-sm font-medium">Invite people</p>
      <div className="grid gap-2 sm:grid-cols-3">
        <label className="text-xs">
          Role
          <select className={field} value={form.role} onChange={(e) => form.setRole(e.target.value)}>
            <option value="member">User</option>
            <option value="support">Support</option>
            <option value="admin">Admin</option>
          </select>
        </label>
        <label className="text-xs">
          Max uses
          <input className={field} type="number" min={1} max={500} value={form.maxUses} onChange={(e) => form.setMaxUses(e.target.value)} />
        </label>
        <label className="text-xs">
          Email (optional)
          <input className={field} type="email" placeholder="name@company.com" value={form.email} onChange={(e) => form.setEmail(e.target.value)} />
        </label>
      </div>
      <button type="button" className="rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground" onClick={() => void form.createInvite()}>
        Create invite link
      </button>
      {lastLink && (
        <div data-testid="last-invite" className="flex items-center gap-2 rounded-md bg-secondary/50 p-2">
          <code className="min-w-0 flex-1 select-all break-all text-xs">{lastLink}</code>
          <button type="button" className={button} onClick={() => void copy(lastLink)}>
            <Copy size={12} /> {copied ? "Copied" : "Copy"}
          </button>
        </div>
      )}
      {openInvites.map((invite) => (
        <InviteRow key={invite.id} invite={invite} copy={copy} revoke={() => void lists.change("DELETE", cpPath("/org/invites", invite.id))} />
      ))}
    </div>
  );
}

function InviteRow({ invite, copy, revoke }: { invite: OrgInvite; copy: (text: string) => Promise<void>; revoke: () => void }) {
  return (
    <div data-testid="invite-row" className="flex flex-wrap items-center gap-2 text-xs">
      <span className="font-medium">{roleChoice(invite.role).label}</span>
      <span>
        {invite.usedCount}/{invite.maxUses} used
      </span>
      {invite.email && <span className="text-muted-foreground">{invite.email}</span>}
      <span className="flex-1" />
      <button type="button" className={button} onClick={() => void copy(invite.inviteUrl)}>
        Copy
      </button>
      <button type="button" className={`${button} border-red-500/50 text-red-500`} onClick={revoke}>
        Revoke
      </button>
    </div>
  );
}

function MemberList({ lists }: { lists: MemberLists }) {
  const { members, loading, error } = lists;
  return (
    <div className="space-y-2">
      {members.map((m) => (
        <MemberCard key={m.userId} member={m} change={lists.change} />
      ))}
      {loading && members.length === 0 && (
        <p className="flex items-center gap-2 text-xs text-muted-foreground">
          <Loader2 size={14} className="animate-spin" /> Loading…
        </p>
      )}
      {!loading && members.length === 0 && !error && <p className="text-xs text-muted-foreground">No members loaded</p>}
    </div>
  );
}

function MemberCard({ member: m, change }: { member: OrgMember; change: MemberLists["change"] }) {
  const blocked = m.memberStatus === "blocked";
  const choice = roleChoice(m.role);
  const remove = () => {
    if (!window.confirm(`Remove ${m.email} from this company?`)) return;
    void change("DELETE", cpPath("/org/members", m.userId));
  };
  return (
    <div data-testid="member-card" className="flex flex-wrap items-center gap-2 rounded-lg border border-border p-3">
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm font-medium">{m.displayName || m.email}</p>
        <p className="truncate text-xs text-muted-foreground">
          {m.email}
          {m.userStatus && m.userStatus !== "active" ? ` · ${m.userStatus}` : ""}
          {blocked ? " · blocked in org" : ""}
        </p>
      </div>
      <select
        aria-label={`Role of ${m.email}`}
        title={choice.hint}
        className="rounded-md border border-border bg-background px-2 py-1 text-xs"
        value={choice.value}
        onChange={(e) => void change("PATCH", `${cpPath("/org/members", m.userId)}/role`, { role: e.target.value })}
      >
        {roleHints.map((r) => (
          <option key={r.value} value={r.value} title={r.hint}>
            {r.label}
          </option>
        ))}
      </select>
      <button
        type="button"
        className={button}
        onClick={() => void change("PATCH", `${cpPath("/org/members", m.userId)}/status`, { status: blocked ? "active" : "blocked" })}
      >
        {blocked ? "Unblock" : "Block"}
      </button>
      <button type="button" aria-label={`Remove ${m.email}`} className={`${button} border-red-500/50 text-red-500`} onClick={remove}>
        <Trash2 size={14} />
      </button>
    </div>
  );
}
