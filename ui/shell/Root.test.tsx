// @vitest-environment jsdom
import { afterEach, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { Root } from "./Root";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport } from "../test/fakeTransport";

afterEach(() => {
  cleanup();
  resetTransport();
});

it("shows the product name and the shell's version", async () => {
  const fake = new FakeTransport();
  fake.respond = ({ cmd }) => (cmd === "plugin:app|version" ? "0.1.0" : null);
  setTransport(fake);
  render(<Root />);
  expect(screen.getByRole("heading").textContent).toBe("Quenza");
  expect((await screen.findByText("Version 0.1.0")).dataset.testid).toBe("app-version");
});
