// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle, type Call } from "../test/fakeTransport";
import { listProviderHealth, recordProviderHealth } from "./providerHealth";
import { initialSettingsState, useSettingsStore } from "./settingsStore";
import { SettingsView } from "./SettingsView";
import { backupsText, footerText, initialSettingsViewState, maskKey, SAVE_FAILED, savedMessage, useSettingsViewStore } from "./settingsViewStore";
import { customModelFromForm } from "./tabs/ModelsTab";
import { usagePercent } from "./tabs/UsageTab";
import { keyVerdict, useProviderChecks } from "./providerChecks";

let fake: FakeTransport;
const view = () => useSettingsViewStore.getState();
const commands = () => fake.calls.filter((c) => !c.cmd.startsWith("plugin:")).map((c) => (c.cmd === "save_setting" ? `save ${c.args.key}=${c.args.value}` : c.cmd));

beforeEach(() => {
  fake = new FakeTransport();
  fake.respond = ({ cmd }: Call) => {
    if (cmd === "list_available_models") return [{ id: "gpt-4o", name: "GPT-4o", badge: "OpenAI", description: "d", provider: "openai" }];
    if (cmd === "detect_available_agents") return { ...initialSettingsState.availableAgents };
    return null;
  };
  setTransport(fake);
  useSettingsStore.setState({ ...initialSettingsState, openaiApiKey: "sk-old-openai", anthropicApiKey: "" });
  useSettingsViewStore.setState({ ...initialSettingsViewState, form: { ...initialSettingsViewState.form } });
});
afterEach(() => {
  cleanup();
  resetTransport();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("Save Settings", () => {
  it("sends its calls in order, trims keys and the repository, and clears the note of a changed key only", async () => {
    recordProviderHealth("openai", "quota exceeded");
    recordProviderHealth("anthropic", "bad key");
    view().takeStoreValues();
    view().setField("openaiApiKey", "  sk-old-openai  ");
    view().setField("anthropicApiKey", " sk-ant-new ");
    view().setField("defaultMemoryPath", " /data/memory ");
    view().setField("knowledgeRepoUrl", "  file:///srv/docs.git ");
    view().setField("knowledgeRepoBranch", "  ");
    fake.calls = [];
    expect(await view().saveSettings()).toBe(true);
    expect(commands()).toEqual([
      "save default_memory_path= /data/memory ",
      "save confluence_base_url=",
      "save confluence_token=",
      "save openai_api_key=sk-old-openai",
      "detect_available_agents",
      "list_available_models",
      "save anthropic_api_key=sk-ant-new",
      "detect_available_agents",
      "list_available_models",
      "save google_api_key=",
      "detect_available_agents",
      "list_available_models",
      "save tavily_api_key=",
      "save knowledge_repo_url=file:///srv/docs.git",
      "save knowledge_repo_branch=main",
      "detect_available_agents",
      "list_available_models",
    ]);
    expect(listProviderHealth().map((n) => n.provider)).toEqual(["openai"]);
    expect(view().footerMessage).toBe("1 model ready \u2014 use Auto Mode or pick one in Models & AI / the chat picker.");
    expect(view().saved).toBe(true);
  });

  it("sends the runner path only when the user changed it, trimmed", async () => {
    view().takeStoreValues();
    expect(view().form.claudeCliPath).toBe("");
    view().setField("claudeCliPath", "  /opt/claude/bin/claude ");
    fake.calls = [];
    expect(await view().saveSettings()).toBe(true);
    expect(commands()[0]).toBe("save claude_cli_path=/opt/claude/bin/claude");
    fake.calls = [];
    expect(await view().saveSettings()).toBe(true);
    expect(commands().filter((c) => c.startsWith("save claude_cli_path"))).toEqual([]);
  });

  it("stops at a failing direct save and says so", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    fake.respond = ({ cmd, args }) => {
      if (cmd === "save_setting" && args.key === "confluence_base_url") throw "database is locked";
      return null;
    };
    expect(await view().saveSettings()).toBe(false);
    expect(commands()).toEqual(["save default_memory_path=", "save confluence_base_url="]);
    expect(error).toHaveBeenCalledWith("Failed to save settings:", "database is locked");
    expect(view().footerMessage).toBe(SAVE_FAILED);
    expect(footerText(view().footerMessage, 3)).toBe("Save failed \u2014 check the console.");
  });
});

it.each([
  ["", null],
  ["   ", null],
  ["12345678", "\u2022\u2022\u2022\u2022 set"],
  ["123456789", "123\u20266789"],
  [" sk-proj-abcdef0123 ", "sk-\u20260123"],
])("maskKey(%j) is %j", (key, masked) => {
  expect(maskKey(key)).toBe(masked);
});

it("words the backups of unpushed work by their count", () => {
  expect(backupsText(1)).toBe("1 backup of unpushed work kept beside the local copy.");
  expect(backupsText(3)).toBe("3 backups of unpushed work kept beside the local copy.");
});

it("words the footer by the model count", () => {
  expect([footerText(null, 0), footerText(null, 1), footerText(null, 2)]).toEqual([
    "Add a provider key, then Save",
    "1 model unlocked",
    "2 models unlocked",
  ]);
  expect(savedMessage(0)).toBe("Saved. Add at least one provider API key to unlock models.");
  expect(savedMessage(2)).toBe("2 models ready \u2014 use Auto Mode or pick one in Models & AI / the chat picker.");
});

it("makes a custom model's id from engine and time, with a default description", () => {
  expect(customModelFromForm({ name: " Coder ", engine: "ollama", modelId: " deepseek-coder:6.7b ", description: " " }, 1700000000123)).toEqual({
    id: "custom-ollama-1700000000123",
    name: "Coder",
    provider: "ollama",
    modelId: "deepseek-coder:6.7b",
    description: "Custom ollama model (deepseek-coder:6.7b)",
  });
});

it.each([
  [{ provider: "tavily", used: 250, limit: 1000, remaining: 750 }, 25],
  [{ provider: "tavily", limit: 1000, remaining: 1000 }, 0],
  [{ provider: "tavily", used: 1500, limit: 1000, remaining: 0 }, 100],
  [{ provider: "tavily", used: 10, limit: 0, remaining: 5 }, null],
  [{ provider: "openai", used: 10, limit: 100, remaining: null }, null],
])("usage bar of %j is %j", (row, percent) => {
  expect(usagePercent(row)).toBe(percent);
});

describe("opening", () => {
  it("fills the form from get_settings, and drops an answer that arrives after closing", async () => {
    vi.useFakeTimers();
    let answer: (v: unknown) => void = () => undefined;
    fake.respond = ({ cmd }) => (cmd === "get_settings" ? new Promise((r) => (answer = r)) : null);
    const { rerender } = render(<SettingsView open={true} onClose={() => undefined} />);
    await act(async () => {
      vi.advanceTimersByTime(0);
      await settle();
    });
    rerender(<SettingsView open={false} onClose={() => undefined} />);
    await act(async () => {
      answer({ defaultMemoryPath: "/late", openaiApiKey: "sk-late" });
      await settle();
    });
    expect(view().form.defaultMemoryPath).toBe("");
    expect(view().form.openaiApiKey).toBe("sk-old-openai");

    rerender(<SettingsView open={true} onClose={() => undefined} />);
    await act(async () => {
      vi.advanceTimersByTime(0);
      await settle();
      answer({ defaultMemoryPath: "/kept", knowledgeRepoBranch: "", openaiApiKey: "", confluenceToken: null });
      await settle();
    });
    expect([view().form.defaultMemoryPath, view().form.knowledgeRepoBranch, view().form.openaiApiKey]).toEqual(["/kept", "main", ""]);
  });

  it("shows the tab's label and blurb, the label alone for Usage, and closes from the backdrop", async () => {
    const onClose = vi.fn();
    render(<SettingsView open={true} onClose={onClose} />);
    expect(screen.getByTestId("settings-subtitle").textContent).toBe("General · Look, feel, context");
    fireEvent.click(screen.getByTestId("settings-tab-usage"));
    expect(screen.getByTestId("settings-subtitle").textContent).toBe("Usage");
    fireEvent.click(screen.getByTestId("settings-backdrop"));
    expect(onClose).toHaveBeenCalledTimes(1);
    await act(() => settle());
  });
});

describe("key verdicts", () => {
  it.each([
    ["no key", "openai", false, { provider: "openai", keySet: true, ok: true }, { state: "none" }],
    ["no check yet", "openai", true, undefined, { state: "unchecked" }],
    ["passed", "openai", true, { provider: "openai", keySet: true, ok: true }, { state: "passed" }],
    ["failed", "openai", true, { provider: "openai", keySet: true, ok: false, summary: "Key check failed (404 Not Found)" }, { state: "failed", text: "Key check failed (404 Not Found)" }],
    ["a key-only row is no check", "anthropic", true, { provider: "anthropic", keySet: true, ok: true }, { state: "unchecked" }],
  ] as const)("%s", (_name, provider, typed, row, want) => {
    expect(keyVerdict(provider, typed, row)).toEqual(want);
  });

  it("Providers and Usage show the verdict of the same check", async () => {
    useProviderChecks.setState({ rows: [] });
    fake.respond = ({ cmd }: Call) => {
      if (cmd === "fetch_provider_usage")
        return [
          { provider: "openai", keySet: true, ok: false, summary: "Key check failed (404 Not Found)" },
          { provider: "anthropic", keySet: false, ok: false, summary: "No key configured" },
        ];
      if (cmd === "detect_available_agents") return { ...initialSettingsState.availableAgents };
      return null;
    };
    render(<SettingsView open={true} onClose={() => undefined} />);
    await act(settle);
    fireEvent.click(screen.getByTestId("settings-tab-providers"));
    await act(settle);
    const openai = screen.getByTestId("provider-card-openai");
    expect(openai.textContent).toContain("Key check failed (404 Not Found)");
    expect(openai.textContent).not.toContain("Connected");
    // A typed key that was never saved has no check.
    act(() => view().setField("anthropicApiKey", "sk-ant-typed"));
    expect(screen.getByTestId("provider-card-anthropic").textContent).toContain("Saved \u2014 not checked");
    fireEvent.click(screen.getByTestId("settings-tab-usage"));
    await act(settle);
    expect(screen.getByTestId("provider-row-openai").querySelector("[data-testid=provider-verdict]")?.textContent).toBe(
      "Key check failed (404 Not Found)",
    );
  });
});
