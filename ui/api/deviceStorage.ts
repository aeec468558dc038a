// Per-device values kept by the shell in its device-storage file.
import { invoke } from "./transport";

// The shell commands of the device-storage file in the data directory.
export const STORAGE_COMMANDS = {
  getAll: "plugin:storage|read_all",
  set: "plugin:storage|set",
  remove: "plugin:storage|remove",
} as const;

// Per-device values (theme, control-plane address and token, organisation
// session, analysis logs, provider health). The port changes per launch and
// web storage is per origin, so the shell keeps them; the page reads them
// all once before the root view renders and then writes through.
class DeviceStorage {
  private values = new Map<string, string>();
  private loaded = false;

  async load(): Promise<void> {
    try {
      const all = await invoke<Record<string, unknown> | null>(STORAGE_COMMANDS.getAll, {});
      this.values.clear();
      for (const [key, value] of Object.entries(all ?? {})) {
        if (typeof value === "string") this.values.set(key, value);
      }
    } catch (err) {
      console.warn("Device storage unavailable:", err);
    }
    this.loaded = true;
  }

  get isLoaded(): boolean {
    return this.loaded;
  }

  get(key: string): string | null {
    return this.values.get(key) ?? null;
  }

  set(key: string, value: string): void {
    this.values.set(key, value);
    this.track(invoke(STORAGE_COMMANDS.set, { key, value }));
  }

  remove(key: string): void {
    this.values.delete(key);
    this.track(invoke(STORAGE_COMMANDS.remove, { key }));
  }

  // Writes still on their way to the shell.
  private inFlight = new Set<Promise<unknown>>();

  private track(write: Promise<unknown>): void {
    const done = write.catch((err) => console.warn("Device storage write failed:", err)).finally(() => this.inFlight.delete(done));
    this.inFlight.add(done);
  }

  // Resolves once every write made so far has reached the shell (or
  // failed), for a page about to reload with what it stored.
  async written(): Promise<void> {
    await Promise.all([...this.inFlight]);
  }

  keys(): string[] {
    return [...this.values.keys()];
  }
}

export const deviceStorage = new DeviceStorage();
