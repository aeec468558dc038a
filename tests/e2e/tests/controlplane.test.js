// The control-plane harness: the real service, its request log and its end.
import assert from "node:assert/strict";
import { e2eTest, processesUsingHome } from "../lib/index.js";

const noBinary = process.env.QUENZA_BINARY || process.env.QUENZA_CONTROLPLANE_BINARY ? false : "QUENZA_BINARY is not set";

e2eTest(
  "a sign-up through fetch is answered and found byte for byte in the request log",
  async (_t, h) => {
    const cp = await h.startControlPlane({ testMode: true });
    const body = JSON.stringify({
      email: "Harness@Example.com",
      password: "correct horse",
      displayName: "Harness",
      segment: "school",
      orgName: "Test School",
    });
    const response = await fetch(`${cp.url}/auth/signup`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: "http://127.0.0.1:5173" },
      body,
    });
    assert.equal(response.status, 200);
    assert.equal(response.headers.get("access-control-allow-origin"), "http://127.0.0.1:5173");
    const result = await response.json();
    assert.equal(result.role, "teacher");
    assert.equal(result.user.email, "harness@example.com");

    assert.deepEqual(await cp.requests(), [{ method: "POST", path: "/auth/signup", query: "", body }]);
    await cp.clearRequests();
    assert.deepEqual(await cp.requests(), []);
  },
  { skip: noBinary },
);

e2eTest(
  "the harness ends the service with the test",
  async (_t, h) => {
    const cp = await h.startControlPlane();
    assert.equal(processesUsingHome(cp.home).length, 1);
    const health = await fetch(`${cp.url}/health`);
    assert.deepEqual(await health.json(), { ok: true });
    await assert.rejects(cp.requests(), /request log answered 404/);
    await h.cleanup(false);
    assert.equal(processesUsingHome(cp.home).length, 0);
    assert.ok(cp.child.exitCode === 0, `exit ${cp.child.exitCode} ${cp.child.signalCode}\n${cp.stderr()}`);
  },
  { skip: noBinary },
);
