// The active organisation the back end scopes its records to.
import { call, orNull, type Opt } from "../api/call";

export const accountCommands = {
  setActiveOrg: (orgId: string, segment?: Opt<string>, userId?: Opt<string>, role?: Opt<string>) =>
    call<null>("set_active_org", { orgId, segment: orNull(segment), userId: orNull(userId), role: orNull(role) }),
  clearActiveOrg: () => call<null>("clear_active_org"),
};
