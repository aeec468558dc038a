// The organisation session against the real back end: a stored session is
// restored, refreshed from the control plane's /me, activated in the back
// end and mirrored into the settings.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { e2eTest, readDeviceStorage, seedDeviceStorage, waitFor } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

// A loopback control plane answering /me for one School account, and the
// team panel's unread poll (the stored session is a team workspace until the
// refresh) with nothing unread.
async function startControlPlane(me) {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? null });
    res.setHeader("Access-Control-Allow-Origin", req.headers.origin ?? "*");
    res.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
    if (req.method === "OPTIONS") return res.writeHead(204).end();
    if (req.url === "/me" && req.headers.authorization === "Bearer school-token") {
      return res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(me));
    }
    if (req.url === "/collab/unread" && req.headers.authorization === "Bearer school-token") {
      return res.writeHead(200, { "Content-Type": "application/json" }).end('{"total":0,"rooms":[]}');
    }
    res.writeHead(401, { "Content-Type": "application/json" }).end('{"error":"Not signed in"}');
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

e2eTest(
  "a stored session is refreshed from /me, activated in the back end and mirrored into the settings",
  async (t, h) => {
    const orgId = "org-7f3a";
    const cp = await startControlPlane({
      user: { id: "user-42", email: "teacher@school.test", segment: "school" },
      org: { id: orgId, name: "Hill School", segment: "school", membersCanViewCompanyKb: false },
    });
    t.after(() => cp.close());
    const app = await h.startApp();
    await seedDeviceStorage(app, {
      "quenza-cp-url": cp.url,
      "quenza-cp-token-v1": "school-token",
      "quenza-org-session-v1": {
        orgId,
        orgName: "Hill School",
        role: "teacher",
        segment: "smb",
        audience: "tech",
        userId: "user-42",
        userName: "Teacher",
        userEmail: "teacher@school.test",
        branding: { productName: "Quenza", companyName: "Hill School", assistantIntro: "I'm your AI teammate for Hill School." },
        membersCanViewCompanyKb: false,
      },
    });
    const view = await h.openPage(app.url);
    await view.page.waitForFunction(() => window.__quenza !== undefined);

    const stored = await waitFor(async () => {
      const s = JSON.parse((await readDeviceStorage(app))["quenza-org-session-v1"] ?? "{}");
      return s.segment === "school" ? s : null;
    });
    assert.equal(stored.audience, "business");
    const reads = cp.requests.filter((r) => r.method === "GET" && r.url !== "/collab/unread");
    assert.deepEqual(reads.map((r) => [r.url, r.authorization]), [["/me", "Bearer school-token"]]);

    const project = await view.page.evaluate(() =>
      window.__quenza.commandApi.addProject({ name: "Lessons", type: "kb" }),
    );
    assert.equal(project.orgId, orgId);

    const settings = await waitFor(async () => {
      const rows = await app.invoke("plugin:sql|select", {
        db: "sqlite:quenza.db",
        query: "SELECT key, value FROM settings WHERE key LIKE 'org_%' OR key = 'web_search_enabled' ORDER BY key",
        values: [],
      });
      return rows.length === 4 ? Object.fromEntries(rows.map((r) => [r.key, r.value])) : null;
    });
    assert.deepEqual(settings, {
      org_assistant_intro: "I'm your AI teammate for Hill School.",
      org_company_name: "Hill School",
      org_product_name: "Quenza",
      web_search_enabled: "true",
    });

    assert.deepEqual(view.consoleErrors, []);
    const document = await view.page.goto(await app.addressFor(app.url));
    const csp = document.headers()["content-security-policy"];
    assert.match(csp, new RegExp(`connect-src [^;]*${cp.url.replace(/[.:/]/g, "\\$&")}`));
  },
  { skip },
);

e2eTest(
  "an account signed up at the control-plane service is refreshed from its /me and scopes the back end to its organisation",
  async (_t, h) => {
    const cp = await h.startControlPlane();
    const response = await fetch(`${cp.url}/auth/signup`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({
        email: "head@valley.example",
        password: "pass-word-1",
        displayName: "Head Teacher",
        segment: "school",
        orgName: "Valley School",
      }),
    });
    assert.equal(response.status, 200);
    const account = await response.json();
    assert.equal(account.org.segment, "school");

    const app = await h.startApp();
    await seedDeviceStorage(app, {
      "quenza-cp-url": cp.url,
      "quenza-cp-token-v1": account.token,
      "quenza-org-session-v1": {
        orgId: account.org.id,
        orgName: "Valley School",
        role: account.role,
        segment: "smb",
        userId: account.user.id,
        userName: "Head Teacher",
        userEmail: "head@valley.example",
        branding: { productName: "Quenza", companyName: "Valley School", assistantIntro: "I'm your AI teammate for Valley School." },
        membersCanViewCompanyKb: false,
      },
    });
    const view = await h.openPage(app.url);
    await view.page.waitForFunction(() => window.__quenza !== undefined);

    const stored = await waitFor(async () => {
      const s = JSON.parse((await readDeviceStorage(app))["quenza-org-session-v1"] ?? "{}");
      return s.segment === "school" ? s : null;
    });
    assert.equal(stored.audience, "business");
    assert.equal(stored.orgId, account.org.id);

    const project = await view.page.evaluate(() => window.__quenza.commandApi.addProject({ name: "Lessons", type: "kb" }));
    assert.equal(project.orgId, account.org.id);

    const settings = await waitFor(async () => {
      const rows = await app.invoke("plugin:sql|select", {
        db: "sqlite:quenza.db",
        query: "SELECT key, value FROM settings WHERE key LIKE 'org_%' OR key = 'web_search_enabled' ORDER BY key",
        values: [],
      });
      return rows.length === 4 ? Object.fromEntries(rows.map((r) => [r.key, r.value])) : null;
    });
    assert.deepEqual(settings, {
      org_assistant_intro: "I'm your AI teammate for Valley School.",
      org_company_name: "Valley School",
      org_product_name: "Quenza",
      web_search_enabled: "true",
    });

    const document = await view.page.goto(await app.addressFor(app.url));
    const csp = document.headers()["content-security-policy"];
    assert.match(csp, new RegExp(`connect-src [^;]*${cp.url.replace(/[.:/]/g, "\\$&")}`));
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);
