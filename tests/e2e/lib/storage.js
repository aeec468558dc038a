// Per-device values (theme, control-plane address, organisation session…)
// live in the shell's device-storage.json; the page reads them at boot, so
// seeding happens through the running app before a page is opened.

/**
 * @param {{invoke: (cmd: string, args?: object) => Promise<unknown>}} app a started app
 * @param {Record<string, string | object>} entries objects are stored as JSON text
 */
export async function seedDeviceStorage(app, entries) {
  for (const [key, value] of Object.entries(entries)) {
    await app.invoke("plugin:storage|set", { key, value: typeof value === "string" ? value : JSON.stringify(value) });
  }
}

export async function readDeviceStorage(app) {
  return app.invoke("plugin:storage|read_all", {});
}
