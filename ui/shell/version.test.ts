import { describe, expect, it } from "vitest";
import { downloadAddress, isNewerVersion } from "./version";

describe("isNewerVersion", () => {
  it.each([
    ["0.1.0", "v0.1.1", true],
    ["0.1.0", "0.1", false],
    ["0.1.0", "0.1.0.1", true],
    ["0.1.0", "0.2.0-beta", true],
    ["0.9.12", "1.0", true],
    ["0.1.0", "0.1.0", false],
    ["0.2.0", "0.1.9", false],
    ["0.0.0", "x.y", false],
  ])("%s against %s: %s", (current, offered, newer) => {
    expect(isNewerVersion(current, offered)).toBe(newer);
  });
});

describe("downloadAddress", () => {
  it.each([
    [{ version: "1", website: "https://quenza.example/" }, "https://quenza.example/#download"],
    [{ version: "1" }, "http://site.test/#download"],
    [{ version: "1", website: "javascript:alert(1)" }, "http://site.test/#download"],
    [{ version: "1", website: "/relative" }, "http://site.test/#download"],
  ])("%j opens %s", (info, address) => {
    expect(downloadAddress("http://site.test", info)).toBe(address);
  });
});
