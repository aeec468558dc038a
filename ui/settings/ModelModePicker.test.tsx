// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ModelModePicker, modelPickerEntries, panelPosition } from "./ModelModePicker";
import { initialSettingsState, useSettingsStore } from "./settingsStore";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle } from "../test/fakeTransport";

const listed = [
  { id: "gpt-4o-mini", name: "GPT-4o Mini", badge: "OpenAI", description: "Fast.", provider: "openai" },
  { id: "gemini-2.5-pro", name: "Gemini 2.5 Pro", badge: "Google", description: "Deep.", provider: "google" },
];
const custom = [
  { id: "custom-ollama-1", name: "Local Llama", provider: "ollama", modelId: "llama3", description: "" },
  { id: "custom-claude-2", name: "Claude CLI", provider: "claude", modelId: "sonnet", description: "Mine" },
];

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  useSettingsStore.setState({ ...initialSettingsState, listedModels: listed, customModels: custom });
});
afterEach(() => {
  cleanup();
  resetTransport();
});

const rect = (left: number, top: number, width: number, height: number) =>
  ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) }) as DOMRect;

describe("entries", () => {
  it("lists Auto Mode, then the listed models, then the custom ones", () => {
    const entries = modelPickerEntries(listed, custom);
    expect(entries.map((e) => [e.id, e.badge, e.icon])).toEqual([
      ["auto", "Recommended", "auto"],
      ["gpt-4o-mini", "OpenAI", "openai"],
      ["gemini-2.5-pro", "Google", "google"],
      ["custom-ollama-1", "ollama", "openai"],
      ["custom-claude-2", "claude", "anthropic"],
    ]);
    expect(entries[3].description).toBe("Custom model (llama3)");
    expect(entries[4].description).toBe("Mine");
    expect(modelPickerEntries([], []).map((e) => e.name)).toEqual(["Auto Mode"]);
  });

  it("places the panel below, above, and never closer than 10 px to the left edge", () => {
    expect(panelPosition(rect(400, 100, 120, 30), "down", 800)).toMatchObject({ left: 232, top: 138, width: 288 });
    expect(panelPosition(rect(400, 700, 120, 30), "up", 800)).toMatchObject({ left: 232, bottom: 108 });
    expect(panelPosition(rect(20, 100, 100, 30), "down", 800)).toMatchObject({ left: 10 });
  });
});

describe("ModelModePicker", () => {
  it("shows the current entry, or Auto Mode for an unknown id", () => {
    useSettingsStore.setState({ agentMode: "gemini-2.5-pro" });
    const { unmount } = render(<ModelModePicker />);
    const button = screen.getByTestId("model-mode-button");
    expect(button.textContent).toBe("Gemini 2.5 Pro");
    expect(button.title).toBe("Select Auto Mode or a pinned model");
    unmount();
    useSettingsStore.setState({ agentMode: "gone-model" });
    render(<ModelModePicker />);
    expect(screen.getByTestId("model-mode-button").textContent).toBe("Auto Mode");
  });

  it("opens in a portal above the button, and a choice sets the mode and closes it", async () => {
    const { container } = render(<ModelModePicker direction="up" />);
    const button = screen.getByTestId("model-mode-button");
    button.getBoundingClientRect = () => rect(500, 600, 140, 32);
    fireEvent.click(button);
    const panel = screen.getByTestId("model-mode-panel");
    expect(container.contains(panel)).toBe(false);
    expect(panel.textContent).toContain("Model & Agent Mode");
    expect([panel.style.bottom, panel.style.left, panel.style.top]).toEqual([`${window.innerHeight - 600 + 8}px`, "352px", ""]);
    expect(screen.getAllByRole("option").map((o) => o.dataset.entryId)).toEqual([
      "auto", "gpt-4o-mini", "gemini-2.5-pro", "custom-ollama-1", "custom-claude-2",
    ]);
    fireEvent.click(screen.getByText("Local Llama"));
    expect(screen.queryByTestId("model-mode-panel")).toBeNull();
    expect(useSettingsStore.getState().agentMode).toBe("custom-ollama-1");
    await settle();
    expect(fake.calls).toEqual([{ cmd: "save_setting", args: { key: "agent_mode", value: "custom-ollama-1" } }]);
  });

  it("closes on a press outside, stays open on a press inside, hints without models", () => {
    useSettingsStore.setState({ listedModels: [], customModels: [] });
    render(<ModelModePicker />);
    fireEvent.click(screen.getByTestId("model-mode-button"));
    const panel = screen.getByTestId("model-mode-panel");
    expect(panel.textContent).toContain("Add API keys in Settings → Providers to unlock models.");
    fireEvent.pointerDown(panel);
    expect(screen.queryByTestId("model-mode-panel")).not.toBeNull();
    fireEvent.pointerDown(document.body);
    expect(screen.queryByTestId("model-mode-panel")).toBeNull();
  });
});
