// The bar under the header that offers a newer version from the download
// site; checked on mount, every six hours and whenever the window gains focus.
import { useEffect, useRef, useState } from "react";
import { ArrowDownCircle, X } from "lucide-react";
import { openExternal } from "../shared/controlPlane";
import {
  UPDATE_CHECK_INTERVAL_MS,
  currentVersion,
  downloadAddress,
  downloadSite,
  fetchVersionFile,
  isNewerVersion,
  readDismissed,
  writeDismissed,
  type UpdateInfo,
} from "./version";

export function UpdateNotice() {
  const [offer, setOffer] = useState<UpdateInfo | null>(null);
  const [current, setCurrent] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [site, setSite] = useState("");
  const latest = useRef(0);

  useEffect(() => {
    let alive = true;
    const check = async () => {
      const run = ++latest.current;
      const stillLatest = () => alive && run === latest.current;
      const version = await currentVersion();
      if (!stillLatest()) return;
      setCurrent(version);
      const base = await downloadSite();
      if (!stillLatest()) return;
      setSite(base);
      const result = await fetchVersionFile(base, Date.now());
      if (!stillLatest() || result.kind === "keep") return;
      if (result.kind === "none") {
        setOffer(null);
        return;
      }
      setDismissed(readDismissed(result.info.version));
      setOffer(isNewerVersion(version, result.info.version) ? result.info : null);
    };
    void check();
    const timer = window.setInterval(() => void check(), UPDATE_CHECK_INTERVAL_MS);
    const onFocus = () => void check();
    window.addEventListener("focus", onFocus);
    return () => {
      alive = false;
      window.clearInterval(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, []);

  if (!offer || dismissed || !current) return null;
  const address = downloadAddress(site, offer);
  return (
    <div
      role="status"
      data-testid="update-notice"
      className="flex shrink-0 items-center gap-2 px-3 py-1.5 text-sm"
      style={{ background: "#3a2504", color: "#fde7b0", borderBottom: "1px solid #7a4f0c" }}
    >
      <ArrowDownCircle size={16} aria-hidden="true" />
      <span className="min-w-0 flex-1 truncate" data-testid="update-notice-text">
        <strong>Update available</strong> — Quenza {offer.version}
        {offer.notes ? ` · ${offer.notes}` : ""} (you have {current})
      </span>
      <button
        type="button"
        className="rounded px-2 py-0.5 font-medium"
        style={{ background: "#f0b429", color: "#2a1a02" }}
        onClick={() => void openExternal(address, { fallback: true }).catch(() => undefined)}
      >
        Download
      </button>
      <button
        type="button"
        aria-label="Dismiss"
        className="rounded p-1 hover:bg-white/10"
        onClick={() => {
          writeDismissed(offer.version);
          setDismissed(true);
        }}
      >
        <X size={14} />
      </button>
    </div>
  );
}
