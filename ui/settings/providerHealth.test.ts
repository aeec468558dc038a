import { beforeEach, describe, expect, it } from "vitest";
import { deviceStorage } from "../api/deviceStorage";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport } from "../test/fakeTransport";
import {
  clearProviderHealth,
  listProviderHealth,
  PROVIDER_HEALTH_KEY,
  providerFromErrorText,
  recordProviderHealth,
} from "./providerHealth";

beforeEach(() => {
  setTransport(new FakeTransport());
  deviceStorage.remove(PROVIDER_HEALTH_KEY);
  return () => resetTransport();
});

describe("provider health notes", () => {
  it("keeps the first 500 characters, one note per provider, the latest", () => {
    recordProviderHealth("openai", `  ${"x".repeat(700)}  `, new Date("2026-01-02T03:04:05.678Z"));
    expect(listProviderHealth()).toEqual([{ provider: "openai", message: "x".repeat(500), at: "2026-01-02T03:04:05.678Z" }]);
    recordProviderHealth("openai", "quota exceeded");
    recordProviderHealth("google", "bad key");
    expect(listProviderHealth().map((n) => [n.provider, n.message])).toEqual([
      ["openai", "quota exceeded"],
      ["google", "bad key"],
    ]);
    clearProviderHealth("openai");
    expect(listProviderHealth().map((n) => n.provider)).toEqual(["google"]);
  });

  it("stores nothing for a blank message and never cuts a surrogate pair", () => {
    recordProviderHealth("tavily", "   ");
    expect(listProviderHealth()).toEqual([]);
    recordProviderHealth("tavily", `${"a".repeat(499)}\u{1F600}\u{1F600}`);
    expect(listProviderHealth()[0].message).toBe(`${"a".repeat(499)}\u{1F600}`);
  });

  it("reads unreadable storage as no notes", () => {
    deviceStorage.set(PROVIDER_HEALTH_KEY, "{not json");
    expect(listProviderHealth()).toEqual([]);
    deviceStorage.set(PROVIDER_HEALTH_KEY, "[1,2]");
    expect(listProviderHealth()).toEqual([]);
  });

  it.each([
    ["Gemini quota exhausted", "google"],
    ["Google API error 403", "google"],
    ["Claude CLI exited with code 1", "anthropic"],
    ["Anthropic overloaded", "anthropic"],
    ["Tavily search failed", "tavily"],
    ["Realtime socket closed", "openai"],
  ])("providerFromErrorText(%j) → %s", (text, provider) => {
    expect(providerFromErrorText(text)).toBe(provider);
  });
});
