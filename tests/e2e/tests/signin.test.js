// The sign-in screen against the real app and the local account service:
// a School sign-up, the local session without a server, Google in the
// service's test mode, and the choice of this device's service or a team
// server by its address.
import assert from "node:assert/strict";
import { readFileSync, existsSync } from "node:fs";
import { createServer } from "node:net";
import { controlPlaneCall, e2eTest, readDeviceStorage, seedDeviceStorage, waitFor } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

// The page stores the session through the back end after the shell shows,
// so a slow machine may read storage before the write lands.
const storedSession = (app) =>
  waitFor(
    async () => {
      const text = (await readDeviceStorage(app))["quenza-org-session-v1"];
      return text ? JSON.parse(text) : null;
    },
    { what: "the stored session" },
  );
const storedToken = (app) =>
  waitFor(async () => (await readDeviceStorage(app))["quenza-cp-token-v1"], { what: "the stored token" });

// A loopback port nothing listens on any more.
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function openSignIn(h, { cp, width = 1440 } = {}) {
  const app = await h.startApp();
  const address = cp ? cp.url : `http://127.0.0.1:${await closedPort()}`;
  await seedDeviceStorage(app, { "quenza-cp-url": address });
  const view = await h.openPage(app.url, { width });
  await view.page.getByTestId("sign-in").waitFor();
  return { app, view, page: view.page, address };
}

const hostOf = (address) => new URL(address).host;

e2eTest(
  "a School sign-up without name or organisation sends the defaults and opens the shell as teacher",
  async (t, h) => {
    const cp = await h.startControlPlane({ testMode: true });
    const { app, view, page } = await openSignIn(h, { cp });
    await page.getByTestId("server-status").filter({ hasText: `Team server (${hostOf(cp.url)}) · Google ready` }).waitFor();
    t.diagnostic(`screenshot: ${await view.screenshot("sign-in-1440")}`);
    await page.setViewportSize({ width: 800, height: 900 });
    await page.getByTestId("sign-in-intro").waitFor({ state: "detached" });
    t.diagnostic(`screenshot: ${await view.screenshot("sign-in-800")}`);

    await page.getByRole("button", { name: "Create account" }).first().click();
    await page.getByTestId("account-type-school").click();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByPlaceholder("you@company.com").fill("t@school.example");
    await page.getByPlaceholder("At least 8 characters").fill("pass-word-1");
    const dialogs = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await cp.clearRequests();
    await page.getByTestId("sign-in-submit").click();
    // The page asks itself: a browser dialog may never show in an embedded view.
    const ask = page.getByRole("alertdialog");
    await ask.filter({ hasText: "Create a new School account for t@school.example?" }).waitFor();
    await ask.getByRole("button", { name: "Create account" }).click();
    await page.getByTestId("app-shell").waitFor();
    assert.deepEqual(dialogs, []);
    const signup = (await cp.requests()).find((r) => r.method === "POST" && r.path === "/auth/signup");
    assert.equal(signup.body, '{"email":"t@school.example","password":"pass-word-1","displayName":"User","segment":"school","orgName":"Org"}');
    const s = await storedSession(app);
    assert.equal(s.role, "teacher");
    assert.equal(s.segment, "school");
    assert.ok(await storedToken(app));
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);

e2eTest(
  "with no server listening, signing in makes a personal session named Personal without a token",
  async (_t, h) => {
    const { app, view, page, address } = await openSignIn(h);
    await page.getByTestId("server-status").filter({ hasText: `Team server (${hostOf(address)}) offline` }).waitFor();
    // No server, so no Google sign-in to offer.
    assert.equal(await page.getByTestId("google-button").count(), 0);
    await page.getByPlaceholder("you@company.com").fill("me@home.example");
    await page.getByPlaceholder("Your password").fill("anything");
    await page.getByTestId("sign-in-submit").click();
    await page.getByTestId("app-shell").waitFor();
    const s = await storedSession(app);
    assert.deepEqual([s.orgName, s.userName, s.role, s.segment], ["Personal", "Personal", "member", "personal"]);
    assert.equal((await readDeviceStorage(app))["quenza-cp-token-v1"], undefined);
    // The failed health check of the offline server is the browser's own line.
    assert.deepEqual(view.consoleErrors.filter((e) => !e.includes("ERR_CONNECTION_REFUSED")), []);
  },
  { skip },
);

e2eTest(
  "Continue with Google opens the consent address through the shell, and the poll signs in once it is visited",
  async (_t, h) => {
    const cp = await h.startControlPlane({ testMode: true });
    const { app, page } = await openSignIn(h, { cp });
    await page.getByTestId("google-button").filter({ hasText: "Continue with Google" }).waitFor();
    await page.getByTestId("google-button").click();
    const calls = app.tools.callsFile("xdg-open");
    await waitFor(() => existsSync(calls) && readFileSync(calls, "utf8").trim() !== "", { what: "the consent address" });
    const consent = readFileSync(calls, "utf8").trim().split("\n")[0];
    assert.match(consent, /\/auth\/google\/fake-consent\?state=/);
    assert.ok((await fetch(consent)).ok);
    await page.getByTestId("app-shell").waitFor({ timeout: 20000 });
    const s = await storedSession(app);
    assert.equal(s.segment, "personal");
    assert.ok(await storedToken(app));
  },
  { skip },
);

e2eTest(
  "a team server is reached by its typed address, remembered across a reload, and this device's service drops it and the token",
  async (_t, h) => {
    const cp = await h.startControlPlane({ testMode: true });
    await controlPlaneCall(cp, "POST", "/auth/signup", {
      email: "ann@team.example",
      password: "pass-word-1",
      displayName: "Ann",
      segment: "smb",
      orgName: "Team",
    });
    const app = await h.startApp();
    const view = await h.openPage(app.url);
    const { page } = view;
    await page.getByTestId("sign-in").waitFor();
    const server = page.getByRole("group", { name: "Account server" });
    assert.equal(await server.getByRole("button", { name: "This device" }).getAttribute("aria-pressed"), "true");
    await page.getByTestId("server-status").filter({ hasText: /^This device \(:8790\)/ }).waitFor();
    assert.match(await page.getByTestId("server-address").textContent(), /^http:\/\/127\.0\.0\.1:8790/);

    // Another host name for the same machine stands for a team server's.
    const teamAddress = `http://localhost:${cp.port}`;
    await server.getByRole("button", { name: "Team server" }).click();
    const field = page.getByLabel("Team server address");
    for (const [typed, problem] of [
      ["quenza.example.org", "Enter the server's full address, starting with https:// or http://."],
      [`localhost:${cp.port}`, "The server's address must start with https:// or http://."],
      ["http://quenza.example.org", "A server beyond this device and the local network needs an https:// address."],
    ]) {
      await field.fill(typed);
      await page.getByRole("button", { name: "Connect" }).click();
      await page.getByTestId("team-server-problem").filter({ hasText: problem }).waitFor();
    }
    assert.equal((await readDeviceStorage(app))["quenza-cp-url"], undefined);
    await field.fill(`${teamAddress}/`);
    await field.press("Enter");
    await page.getByTestId("server-status").filter({ hasText: `Team server (localhost:${cp.port}) · ` }).waitFor();
    // The page's writes land one after another: wait for the last of them.
    await waitFor(
      async () => {
        const stored = await readDeviceStorage(app);
        return stored["quenza-cp-url"] === teamAddress && stored["quenza.serverChoice.v1"] !== undefined;
      },
      { what: "the stored team address and choice" },
    );
    assert.deepEqual(JSON.parse((await readDeviceStorage(app))["quenza.serverChoice.v1"]), { choice: "team", teamAddress });

    await page.reload();
    await page.getByTestId("server-status").filter({ hasText: `Team server (localhost:${cp.port}) · ` }).waitFor();
    assert.equal(await page.getByLabel("Team server address").inputValue(), teamAddress);

    await cp.clearRequests();
    await page.getByPlaceholder("you@company.com").fill("ann@team.example");
    await page.getByPlaceholder("Your password").fill("pass-word-1");
    await page.getByTestId("sign-in-submit").click();
    await page.getByTestId("app-shell").waitFor();
    assert.ok((await cp.requests()).some((r) => r.method === "POST" && r.path === "/auth/login"));
    const s = await storedSession(app);
    assert.equal(s.userEmail, "ann@team.example");
    assert.ok(await storedToken(app));

    // Signed out, this device's service again: the team address and its token go.
    await page.getByTitle("More").click();
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await page.getByTestId("sign-in").waitFor();
    await seedDeviceStorage(app, { "quenza-cp-token-v1": "stale-token" });
    await page.getByRole("group", { name: "Account server" }).getByRole("button", { name: "This device" }).click();
    await page.getByTestId("server-status").filter({ hasText: /^This device \(:8790\)/ }).waitFor();
    await waitFor(
      async () => {
        const stored = await readDeviceStorage(app);
        return stored["quenza-cp-url"] === undefined && stored["quenza-cp-token-v1"] === undefined;
      },
      { what: "the team address and its token removed" },
    );
    assert.deepEqual(
      view.consoleMessages.filter((m) => m.text.includes("Unknown device storage key")),
      [],
    );
  },
  { skip },
);
