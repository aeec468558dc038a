import { createRoot } from "react-dom/client";
import "./index.css";
import { commandApi } from "./commandApi";
import { deviceStorage } from "./api/deviceStorage";
import { loadShellInfo, shellInfo } from "./api/shellInfo";
import { subscribe, invoke } from "./api/transport";
import { loadWindowSecret } from "./api/windowSecret";
import { Root } from "./shell/Root";
import { useOrgSessionStore } from "./shared/orgSession";
import { linkKind } from "./chat";

// The command client is reachable from the window so that the end-to-end
// suite (and a developer's console) can drive the back end as a view would.
declare global {
  interface Window {
    __quenza?: {
      commandApi: typeof commandApi;
      invoke: typeof invoke;
      subscribe: typeof subscribe;
      deviceStorage: typeof deviceStorage;
      shellInfo: typeof shellInfo;
      orgSession: typeof useOrgSessionStore;
      linkKind: typeof linkKind;
    };
  }
}

async function boot(): Promise<void> {
  const element = document.getElementById("root");
  const refused = await loadWindowSecret();
  if (refused !== undefined) {
    if (element) createRoot(element).render(<p role="alert" data-testid="address-refused" className="m-8">{refused}</p>);
    return;
  }
  await Promise.all([deviceStorage.load(), loadShellInfo()]);
  window.__quenza = { commandApi, invoke, subscribe, deviceStorage, shellInfo, orgSession: useOrgSessionStore, linkKind };
  if (element) createRoot(element).render(<Root />);
}

void boot();
