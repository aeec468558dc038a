// The shell on small windows: the knowledge panel starts closed below
// 900 px and floats over the chat with its own close button, and at no
// width do the sidebar and the panel cover each other.
import assert from "node:assert/strict";
import { e2eTest, waitFor } from "../lib/index.js";
import { shellWithProject } from "../lib/shell.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

// The boxes of the two columns and the main area as the user sees them.
const boxes = (page) =>
  page.evaluate(() => {
    const box = (id) => {
      const el = document.querySelector(`[data-testid=${id}]`);
      const r = el.getBoundingClientRect();
      return { open: el.dataset.open, left: r.left, right: r.right, width: r.width };
    };
    return { sidebar: box("sidebar"), panel: box("knowledge-panel"), main: box("main-area") };
  });

async function assertApart(page, what) {
  const { sidebar, panel } = await boxes(page);
  const overlap = Math.min(sidebar.right, panel.right) - Math.max(sidebar.left, panel.left);
  assert.ok(sidebar.width === 0 || panel.width === 0 || overlap <= 0, `${what}: sidebar ${JSON.stringify(sidebar)} covers panel ${JSON.stringify(panel)}`);
}

const openState = async (page) => {
  const { sidebar, panel } = await boxes(page);
  return [sidebar.open, panel.open];
};

// Waits for the columns' open states [sidebar, panel].
async function expectOpen(page, want, what = "") {
  await waitFor(async () => JSON.stringify(await openState(page)) === JSON.stringify(want), { what: `${what} open states ${want}` });
}

e2eTest(
  "at 1280, 800 and 500 px the panel starts as the width wants and the two columns never cover each other",
  async (t, h) => {
    const { view, page } = await shellWithProject(h, { name: "Shop" });
    // Geometry is read once a column has its final width.
    const still = () => page.addStyleTag({ content: "* { transition: none !important; }" });

    await page.setViewportSize({ width: 1280, height: 800 });
    await still();
    await expectOpen(page, ["true", "true"]);
    const wide = await boxes(page);
    assert.ok(wide.sidebar.right <= wide.main.left && wide.main.right <= wide.panel.left, `docked: ${JSON.stringify(wide)}`);

    await page.setViewportSize({ width: 800, height: 800 });
    await page.reload();
    await page.getByTestId("app-shell").waitFor();
    await still();
    await expectOpen(page, ["false", "false"], "below 900 px both columns start closed");
    await page.getByTestId("knowledge-toggle").click();
    await page.getByTestId("memory-tab").waitFor();
    const floating = await boxes(page);
    assert.ok(floating.panel.left < floating.main.right && floating.panel.right === 800, `over the chat: ${JSON.stringify(floating)}`);
    t.diagnostic(`screenshot: ${await view.screenshot("narrow-800-panel")}`);
    await page.getByRole("button", { name: "Close panel", exact: true }).click();
    await expectOpen(page, ["false", "false"]);
    // Side by side where both fit.
    await page.getByTestId("sidebar-toggle").click();
    await page.getByTestId("knowledge-toggle").click();
    await expectOpen(page, ["true", "true"]);
    await assertApart(page, "800 px");

    // Made smaller with both open: the sidebar gives way.
    await page.setViewportSize({ width: 500, height: 800 });
    await expectOpen(page, ["false", "true"]);
    await assertApart(page, "500 px after the resize");
    // The column opened last stays.
    await page.getByTestId("sidebar-toggle").click();
    await expectOpen(page, ["true", "false"]);
    await assertApart(page, "500 px, sidebar opened");
    t.diagnostic(`screenshot: ${await view.screenshot("narrow-500-sidebar")}`);
    await page.getByTestId("knowledge-toggle").click();
    await expectOpen(page, ["false", "true"]);
    await assertApart(page, "500 px, panel opened");
    await page.getByRole("button", { name: "Close panel", exact: true }).click();
    await expectOpen(page, ["false", "false"]);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);

e2eTest(
  "Escape closes the floating drawer opened last, after any menu over it; at 360 px the Talk dock folds its tools",
  async (t, h) => {
    const { view, page } = await shellWithProject(h, { name: "Shop" });
    await page.setViewportSize({ width: 800, height: 800 });
    await page.reload();
    await page.getByTestId("app-shell").waitFor();
    await expectOpen(page, ["false", "false"]);
    await page.getByTestId("sidebar-toggle").click();
    await page.getByTestId("knowledge-toggle").click();
    await expectOpen(page, ["true", "true"]);
    await page.getByTestId("more").click();
    await page.getByTestId("more-menu").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("more-menu").waitFor({ state: "detached" });
    await expectOpen(page, ["true", "true"], "the menu closes first");
    await page.keyboard.press("Escape");
    await expectOpen(page, ["true", "false"], "then the panel, opened last");
    await page.keyboard.press("Escape");
    await expectOpen(page, ["false", "false"], "then the sidebar");

    await page.setViewportSize({ width: 360, height: 740 });
    await page.getByTestId("knowledge-toggle").click();
    await expectOpen(page, ["false", "true"]);
    await page.keyboard.press("Escape");
    await expectOpen(page, ["false", "false"], "360 px knowledge drawer");
    await page.getByTestId("sidebar-toggle").click();
    await expectOpen(page, ["true", "false"]);
    await page.keyboard.press("Escape");
    await expectOpen(page, ["false", "false"], "360 px sidebar drawer");

    await page.getByTestId("new-chat").click();
    const dock = page.getByTestId("talk-dock");
    await dock.waitFor();
    assert.equal(await dock.getAttribute("data-folded"), "true");
    const folded = await dock.boundingBox();
    assert.ok(folded.height <= 80, `folded dock is ${folded.height} px high`);
    assert.equal(await dock.getByRole("group", { name: "Reply voice" }).isVisible(), false);
    t.diagnostic(`screenshot: ${await view.screenshot("narrow-360-dock")}`);
    await dock.getByRole("button", { name: "Show talk tools" }).click();
    await dock.getByRole("group", { name: "Reply voice" }).waitFor();
    await dock.getByRole("button", { name: "Hide talk tools" }).click();
    assert.equal(await dock.getAttribute("data-folded"), "true");

    // Wide again, the dock shows its tools and has no fold button.
    await page.setViewportSize({ width: 1280, height: 800 });
    await dock.getByRole("group", { name: "Reply voice" }).waitFor();
    assert.equal(await dock.getByTestId("talk-dock-fold").count(), 0);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);
