// The fixture library's own guarantees.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { track } from "../lib/processes.js";
import {
  assertNoLeftovers,
  e2eTest,
  makeBareRepo,
  makeFakeTools,
  speechWav,
  startApp,
  startFakes,
  waitFor,
} from "../lib/index.js";

const noBinary = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set";

test("a fake answers an unknown request with 599 and its path, and the check names it", async () => {
  const fakes = await startFakes();
  try {
    const response = await fetch(`${fakes.openai.url}/v1/unknown/thing?x=1`, { method: "POST", body: "{}" });
    assert.equal(response.status, 599);
    assert.match(await response.text(), /\/v1\/unknown\/thing/);
    assert.throws(() => fakes.assertNoUnknown(), /openai: POST \/v1\/unknown\/thing/);

    const models = await fetch(`${fakes.openai.url}/v1/models`);
    assert.equal(models.status, 200);
    assert.equal((await models.json()).data[0].id, "gpt-4o-mini");
    for (const url of Object.values(fakes.env)) assert.match(url, /^(http|ws):\/\/127\.0\.0\.1:\d+$/);
  } finally {
    await fakes.close();
  }
});

test("a test can override a fake's route", async () => {
  const fakes = await startFakes();
  try {
    fakes.download.route("GET", "/downloads/version.json", { json: { version: "9.9.9" } });
    const body = await (await fetch(`${fakes.download.url}/downloads/version.json`)).json();
    assert.equal(body.version, "9.9.9");
    assert.equal(fakes.download.received("/downloads/version.json").length, 1);
  } finally {
    await fakes.close();
  }
});

test("a process left running with a test's HOME is detected, reported and ended", async () => {
  const home = mkdtempSync(join(tmpdir(), "quenza-e2e-leftover-"));
  const child = spawn("sleep", ["30"], { env: { ...process.env, HOME: home }, stdio: "ignore" });
  await waitFor(() => existsSync(`/proc/${child.pid}/environ`), { what: "the child" });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  assert.throws(() => assertNoLeftovers([home]), new RegExp(`pid ${child.pid} \\(sleep 30\\) still running`));
  await exited;
  assert.doesNotThrow(() => assertNoLeftovers([home]));
});

test("a test's check ends only its own homes' processes, not those of a test running after it", async () => {
  const mine = mkdtempSync(join(tmpdir(), "quenza-e2e-mine-"));
  const next = mkdtempSync(join(tmpdir(), "quenza-e2e-next-"));
  const child = spawn("sleep", ["30"], { env: { ...process.env, HOME: next }, stdio: "ignore" });
  track("next test's app", child, next);
  await waitFor(() => existsSync(`/proc/${child.pid}/environ`), { what: "the child" });
  assert.doesNotThrow(() => assertNoLeftovers([mine]));
  assert.equal(child.exitCode, null);
  assert.equal(child.signalCode, null);
  const exited = new Promise((resolve) => child.once("exit", resolve));
  assert.throws(() => assertNoLeftovers([next]), /next test's app \(pid \d+\) still running/);
  await exited;
});

test("an app left running after a test is detected and reported", { skip: noBinary }, async () => {
  const app = await startApp();
  assert.throws(() => assertNoLeftovers([app.home]), /quenza \(pid \d+\) still running/);
  await waitFor(() => app.child.exitCode !== null || app.child.signalCode !== null, { what: "the app to end" });
});

e2eTest(
  "each start has a fresh data directory",
  async (_t, h) => {
    const first = await h.startApp();
    const second = await h.startApp();
    assert.notEqual(first.dataDir, second.dataDir);
    const db = join(second.dataDir, "quenza.db");
    await waitFor(() => existsSync(db), { what: "quenza.db" });
    assert.ok(statSync(second.home).birthtimeMs <= statSync(db).mtimeMs);
    assert.equal(await second.invoke("list_projects", { orgId: null }).then((l) => l.length), 0);
  },
  { skip: noBinary },
);

test("fake model tools are first on the search path, and bare repositories clone", () => {
  const tools = makeFakeTools();
  const env = { ...process.env, PATH: tools.searchPath };
  assert.equal(execFileSync("claude", ["--version"], { env, encoding: "utf8" }).trim(), "claude 1.0.0 (fake)");
  tools.setReply("gemini", "scripted");
  assert.equal(execFileSync("gemini", ["-p", "hi"], { env, encoding: "utf8" }).trim(), "scripted");
  assert.equal(execFileSync(tools.shell, ["-l", "-c", "echo $PATH"], { encoding: "utf8" }).trim(), tools.searchPath);

  const repo = makeBareRepo({ files: { "docs/a.md": "# A\n" } });
  const clone = join(mkdtempSync(join(tmpdir(), "quenza-e2e-clone-")), "c");
  execFileSync("git", ["clone", "-q", repo.url, clone]);
  assert.ok(existsSync(join(clone, "docs", "a.md")));
});

test("the fake microphone's sample is a 48 kHz mono WAV", () => {
  const wav = speechWav("hello quenza");
  const info = execFileSync("soxi", [wav], { encoding: "utf8" });
  assert.match(info, /Channels\s*: 1/);
  assert.match(info, /Sample Rate\s*: 48000/);
});
