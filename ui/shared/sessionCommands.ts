// The commands the shared floor itself sends: activating the organisation
// the back end scopes its records to, listing that organisation's projects,
// and writing a setting (the org session mirrors its branding). The feature
// slices that also send them list these same functions.
import { call, orNull, type Opt } from "../api/call";
import type { Project } from "./types";

export const sessionCommands = {
  setActiveOrg: (orgId: string, segment?: Opt<string>, userId?: Opt<string>, role?: Opt<string>) =>
    call<null>("set_active_org", { orgId, segment: orNull(segment), userId: orNull(userId), role: orNull(role) }),
  clearActiveOrg: () => call<null>("clear_active_org"),
  listProjects: (orgId?: Opt<string>) => call<Project[]>("list_projects", { orgId: orNull(orgId) }),
  saveSetting: (key: string, value: string) => call<null>("save_setting", { key, value }),
};
