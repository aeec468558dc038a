// Compares the client's command table with the dispatcher's, as the app
// binary prints it. Needs QUENZA_BINARY (scripts/test sets it).
import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { COMMAND_TABLE } from "./commandTable";

const binary = process.env.QUENZA_BINARY;

interface PrintedCommand {
  name: string;
  args: Array<{ key: string; type: string; optional: boolean }>;
}

describe.skipIf(!binary)("command table of the app binary", () => {
  it("has the client's 93 commands in order with the same argument keys", () => {
    const printed = JSON.parse(
      execFileSync(binary!, ["--print-command-table"], { encoding: "utf8", timeout: 110000, maxBuffer: 16 << 20 }),
    ) as PrintedCommand[];
    const theirs = printed.map((c) => `${c.name}(${c.args.map((a) => a.key + (a.optional ? "?" : "")).join(",")})`);
    const ours = COMMAND_TABLE.map((c) => `${c.name}(${c.args.map((a) => a.key + (a.optional ? "?" : "")).join(",")})`);
    expect(theirs).toEqual(ours);
    // A sanitizer build on a busy machine can take a while to start.
  }, 120000);
});

if (!binary) {
  it.skip("command table contract: set QUENZA_BINARY to the app binary to compare with the dispatcher", () => undefined);
}
