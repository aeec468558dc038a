// Facts about the shell the page runs in: which window this is, whether
// native windows exist, the app's version.
import { invoke } from "./transport";

export interface ShellInfo {
  // "main" or "talk-orb".
  label: string;
  // Whether the shell shows native windows (false in a plain browser).
  nativeWindows: boolean;
}

// Whether the shell can show more than the one window (false when the app
// serves a plain browser tab).
export const NATIVE_WINDOWS_COMMAND = "plugin:app|supports_multiple_windows";

// The window label comes from the page's address: the shell loads the
// talk-orb window with `window=talk-orb`; every other page is `main`.
function labelFromAddress(): string {
  try {
    return new URLSearchParams(location.search).get("window") === "talk-orb" ? "talk-orb" : "main";
  } catch {
    return "main";
  }
}

export const shellInfo: ShellInfo = { label: labelFromAddress(), nativeWindows: false };

export async function loadShellInfo(): Promise<ShellInfo> {
  shellInfo.label = labelFromAddress();
  try {
    shellInfo.nativeWindows = (await invoke<boolean>(NATIVE_WINDOWS_COMMAND, {})) === true;
  } catch {
    shellInfo.nativeWindows = false;
  }
  return shellInfo;
}

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version", {});
}
