// Per-device values kept by the shell in its device-storage file.
import { currentTransport, invoke } from "./transport";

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
    this.write(STORAGE_COMMANDS.set, { key, value });
  }

  remove(key: string): void {
    this.values.delete(key);
    this.write(STORAGE_COMMANDS.remove, { key });
  }

  // The last write queued. Each command is its own request, and the bridge
  // serves requests on several workers, so two writes sent together could
  // land in either order and leave the older value in the file; each one
  // therefore goes out only after the one before it has been answered.
  private tail: Promise<void> = Promise.resolve();

  private write(cmd: string, args: Record<string, unknown>): void {
    const transport = currentTransport();
    this.tail = this.tail.then(() =>
      transport.invoke(cmd, args).then(
        () => undefined,
        (err) => console.warn("Device storage write failed:", err),
      ),
    );
  }

  // Resolves once every write made so far has reached the shell (or
  // failed), for a page about to reload with what it stored.
  async written(): Promise<void> {
    await this.tail;
  }

  keys(): string[] {
    return [...this.values.keys()];
  }
}

export const deviceStorage = new DeviceStorage();
