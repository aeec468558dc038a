// The theme the document shows before the page script runs, and the icon
// files the document and the window name.
import assert from "node:assert/strict";
import { e2eTest, seedAccountServer, seedDeviceStorage } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

// Records the first theme and class that a script puts on the root element.
function watchFirstTheme() {
  const observer = new MutationObserver(() => {
    const root = document.documentElement;
    window.__firstTheme = { theme: root.getAttribute("data-theme"), cls: root.className };
    observer.disconnect();
  });
  observer.observe(document, { subtree: true, attributes: true, attributeFilter: ["data-theme"] });
}

e2eTest(
  "the preload starts the page in the remembered theme before any view renders",
  async (t, h) => {
    const app = await h.startApp();
    await seedAccountServer(h, app);
    for (const [stored, theme] of [
      ["quorvane", "navy"],
      ["ocean", "atelier"],
      [null, "atelier"],
    ]) {
      if (stored) await seedDeviceStorage(app, { "quenza-theme": stored });
      else await app.invoke("plugin:storage|remove", { key: "quenza-theme" });
      const view = await h.openPage(app.url, { initScript: watchFirstTheme });
      await view.page.waitForFunction(() => window.__firstTheme !== undefined);
      const first = await view.page.evaluate(() => window.__firstTheme);
      assert.deepEqual(first, { theme, cls: "dark" }, `stored ${stored}`);
      assert.deepEqual(view.consoleErrors, []);
      await view.close();
    }
  },
  { skip },
);

e2eTest(
  "the icons and the logo are served",
  async (t, h) => {
    const app = await h.startApp();
    const view = await h.openPage(app.url);
    const served = await view.page.evaluate(async () => {
      const out = {};
      for (const path of ["/favicon-32.png", "/apple-touch-icon.png", "/quenza-logo.png", "/quenza-mark.svg"]) {
        const r = await fetch(path);
        out[path] = [r.status, r.headers.get("content-type")];
      }
      return out;
    });
    assert.deepEqual(served, {
      "/favicon-32.png": [200, "image/png"],
      "/apple-touch-icon.png": [200, "image/png"],
      "/quenza-logo.png": [200, "image/png"],
      "/quenza-mark.svg": [200, "image/svg+xml"],
    });
    const icons = await view.page.evaluate(() => [...document.querySelectorAll("link[rel*=icon]")].map((l) => l.getAttribute("href")));
    assert.deepEqual(icons, ["/favicon-32.png", "/quenza-mark.svg", "/apple-touch-icon.png"]);
  },
  { skip },
);
