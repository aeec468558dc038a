// The administration console's members tab: the organisation's members at
// the control plane with their roles and blocks, invite links, and whether
// members see the company knowledge tab.
import { useCallback, useEffect, useRef, useState } from "react";
import { Copy, Loader2, RefreshCw, Trash2, Users } from "lucide-react";
import { controlPlaneRequest, cpPath } from "../shared/controlPlane";
import { useOrgSessionStore } from "../shared/orgSession";

export interface OrgMember {
  userId: string;
  email: string;
  displayName?: string;
  role: string;
  userStatus?: string;
  memberStatus?: string;
}

export interface OrgInvite {
  id: string;
  role: string;
  email?: string;
  maxUses: number;
  usedCount: number;
  inviteUrl: string;
  revokedAt?: string;
}

export interface OrgSettings {
  membersCanViewCompanyKb: boolean;
}

export const roleHints = [
  { value: "admin", label: "Admin", hint: "Full admin console" },
  { value: "support", label: "Support", hint: "Help users \u2014 no admin console" },
  { value: "member", label: "User", hint: "Standard user access" },
] as const;

// Roles outside the three choices (teacher, student, …) show as "User".
export const roleChoice = (role: string) => roleHints.find((r) => r.value === role) ?? roleHints[2];

const COPY_FAILED = "Could not copy \u2014 select the link manually";
const MAX_SHOWN_INVITES = 5;

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));
const send = (method: string, path: string, body?: unknown) =>
  controlPlaneRequest(path, { method, body: body === undefined ? undefined : JSON.stringify(body) });

// "Max uses" as sent: an empty or zero entry counts as 1, at most 500.
export function inviteUses(text: string): number {
  const n = Math.floor(Number(text));
  if (!Number.isFinite(n) || n < 1) return 1;
  return Math.min(n, 500);
}

export function inviteRequest(role: string, email: string, maxUses: string) {
  const trimmed = email.trim();
  return { role, ...(trimmed ? { email: trimmed } : {}), maxUses: inviteUses(maxUses), expiresInDays: 14 };
}

export function MembersTab() {
  const setFlag = useOrgSessionStore((s) => s.setMembersCanViewCompanyKb);
  const sessionFlag = useOrgSessionStore((s) => s.session?.membersCanViewCompanyKb === true);
  const [members, setMembers] = useState<OrgMember[]>([]);
  const [invites, setInvites] = useState<OrgInvite[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [role, setRole] = useState("member");
  const [maxUses, setMaxUses] = useState("5");
  const [email, setEmail] = useState("");
  const [lastLink, setLastLink] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [showKb, setShowKb] = useState(sessionFlag);
  const [saving, setSaving] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(copyTimer.current), []);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const [memberList, inviteList, settings] = await Promise.all([
        controlPlaneRequest<{ members?: OrgMember[] }>("/org/members"),
        controlPlaneRequest<{ invites?: OrgInvite[] }>("/org/invites").catch(() => ({ invites: [] })),
        controlPlaneRequest<OrgSettings>("/org/settings").catch(() => ({ membersCanViewCompanyKb: false })),
      ]);
      setMembers(Array.isArray(memberList.members) ? memberList.members : []);
      setInvites(Array.isArray(inviteList.invites) ? inviteList.invites : []);
      const value = settings.membersCanViewCompanyKb === true;
      setShowKb(value);
      setFlag(value);
    } catch (err) {
      setError(message(err));
    } finally {
      setLoading(false);
    }
  }, [setFlag]);

  useEffect(() => {
    void load();
  }, [load]);

  // A change at the service, then a fresh load; a failure shows its text.
  const change = async (method: string, path: string, body?: unknown) => {
    try {
      await send(method, path, body);
      await load();
    } catch (err) {
      setError(message(err));
    }
  };

  const createInvite = async () => {
    setError(null);
    try {
      const answer = await send("POST", "/org/invites", inviteRequest(role, email, maxUses));
      const invite = (answer as { invite?: OrgInvite }).invite;
      if (invite?.inviteUrl) setLastLink(invite.inviteUrl);
      setEmail("");
      await load();
    } catch (err) {
      setError(message(err));
    }
  };

  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(false), 1500);
    } catch {
      setError(COPY_FAILED);
    }
  };

  const toggleKb = async () => {
    if (saving) return;
    setSaving(true);
    setError(null);
    try {
      const answer = await send("PATCH", "/org/settings", { membersCanViewCompanyKb: !showKb });
      const value = (answer as Partial<OrgSettings>).membersCanViewCompanyKb === true;
      setShowKb(value);
      setFlag(value);
    } catch (err) {
      setError(message(err));
    } finally {
      setSaving(false);
    }
  };

  const remove = (m: OrgMember) => {
    if (!window.confirm(`Remove ${m.email} from this company?`)) return;
    void change("DELETE", cpPath("/org/members", m.userId));
  };

  const button = "inline-flex items-center gap-1.5 rounded-md border border-border px-2.5 py-1 text-xs hover:bg-secondary disabled:opacity-60";
  const field = "w-full rounded-md border border-border bg-background px-2 py-1.5 text-sm";
  const openInvites = invites.filter((i) => !i.revokedAt).slice(0, MAX_SHOWN_INVITES);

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

      <div data-testid="invite-box" className="space-y-2 rounded-lg border border-border p-3">
        <p className="text-sm font-medium">Invite people</p>
        <div className="grid gap-2 sm:grid-cols-3">
          <label className="text-xs">
            Role
            <select className={field} value={role} onChange={(e) => setRole(e.target.value)}>
              <option value="member">User</option>
              <option value="support">Support</option>
              <option value="admin">Admin</option>
            </select>
          </label>
          <label className="text-xs">
            Max uses
            <input className={field} type="number" min={1} max={500} value={maxUses} onChange={(e) => setMaxUses(e.target.value)} />
          </label>
          <label className="text-xs">
            Email (optional)
            <input className={field} type="email" placeholder="name@company.com" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
        </div>
        <button type="button" className="rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground" onClick={() => void createInvite()}>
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
          <div key={invite.id} data-testid="invite-row" className="flex flex-wrap items-center gap-2 text-xs">
            <span className="font-medium">{roleChoice(invite.role).label}</span>
            <span>
              {invite.usedCount}/{invite.maxUses} used
            </span>
            {invite.email && <span className="text-muted-foreground">{invite.email}</span>}
            <span className="flex-1" />
            <button type="button" className={button} onClick={() => void copy(invite.inviteUrl)}>
              Copy
            </button>
            <button type="button" className={`${button} border-red-500/50 text-red-500`} onClick={() => void change("DELETE", cpPath("/org/invites", invite.id))}>
              Revoke
            </button>
          </div>
        ))}
      </div>

      <div className="space-y-2">
        {members.map((m) => {
          const blocked = m.memberStatus === "blocked";
          const choice = roleChoice(m.role);
          return (
            <div key={m.userId} data-testid="member-card" className="flex flex-wrap items-center gap-2 rounded-lg border border-border p-3">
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
              <button type="button" aria-label={`Remove ${m.email}`} className={`${button} border-red-500/50 text-red-500`} onClick={() => remove(m)}>
                <Trash2 size={14} />
              </button>
            </div>
          );
        })}
        {loading && members.length === 0 && (
          <p className="flex items-center gap-2 text-xs text-muted-foreground">
            <Loader2 size={14} className="animate-spin" /> Loading…
          </p>
        )}
        {!loading && members.length === 0 && !error && <p className="text-xs text-muted-foreground">No members loaded</p>}
      </div>
    </div>
  );
}
