// The members tab's state: the lists at the service with their load, the
// company-knowledge switch, the invite form and the copied-link notice.
import { useCallback, useEffect, useRef, useState } from "react";
import { useOrgSessionStore } from "../shared/orgSession";
import { COPY_FAILED, inviteRequest, loadMemberLists, message, send, type OrgInvite, type OrgMember, type OrgSettings } from "./members";

export interface MemberLists {
  members: OrgMember[];
  invites: OrgInvite[];
  loading: boolean;
  error: string | null;
  setError: (error: string | null) => void;
  showKb: boolean;
  showKbAs: (value: boolean) => void;
  load: () => Promise<void>;
  change: (method: string, path: string, body?: unknown) => Promise<void>;
}

export function useMemberLists(): MemberLists {
  const setFlag = useOrgSessionStore((s) => s.setMembersCanViewCompanyKb);
  const sessionFlag = useOrgSessionStore((s) => s.session?.membersCanViewCompanyKb === true);
  const [members, setMembers] = useState<OrgMember[]>([]);
  const [invites, setInvites] = useState<OrgInvite[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [showKb, setShowKb] = useState(sessionFlag);
  const showKbAs = useCallback(
    (value: boolean) => {
      setShowKb(value);
      setFlag(value);
    },
    [setFlag],
  );

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const lists = await loadMemberLists();
      setMembers(lists.members);
      setInvites(lists.invites);
      showKbAs(lists.showKb);
    } catch (err) {
      setError(message(err));
    } finally {
      setLoading(false);
    }
  }, [showKbAs]);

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
  return { members, invites, loading, error, setError, showKb, showKbAs, load, change };
}

export function useKbSwitch(lists: MemberLists) {
  const [saving, setSaving] = useState(false);
  const toggleKb = async () => {
    if (saving) return;
    setSaving(true);
    lists.setError(null);
    try {
      const answer = await send("PATCH", "/org/settings", { membersCanViewCompanyKb: !lists.showKb });
      lists.showKbAs((answer as Partial<OrgSettings>).membersCanViewCompanyKb === true);
    } catch (err) {
      lists.setError(message(err));
    } finally {
      setSaving(false);
    }
  };
  return { saving, toggleKb };
}

export function useInviteForm(lists: MemberLists) {
  const [role, setRole] = useState("member");
  const [maxUses, setMaxUses] = useState("5");
  const [email, setEmail] = useState("");
  const [lastLink, setLastLink] = useState<string | null>(null);
  const createInvite = async () => {
    lists.setError(null);
    try {
      const answer = await send("POST", "/org/invites", inviteRequest(role, email, maxUses));
      const invite = (answer as { invite?: OrgInvite }).invite;
      if (invite?.inviteUrl) setLastLink(invite.inviteUrl);
      setEmail("");
      await lists.load();
    } catch (err) {
      lists.setError(message(err));
    }
  };
  return { role, setRole, maxUses, setMaxUses, email, setEmail, lastLink, createInvite };
}

export function useCopyLink(setError: (error: string | null) => void) {
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(copyTimer.current), []);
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
  return { copied, copy };
}
