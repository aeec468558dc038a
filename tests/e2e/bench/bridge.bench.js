// Bridge timings through the real app: the round trip of getSettings from
// the page's command client, the delivery of 1,000 events to one page
// subscription (latency and order), and the start-up of the app and fakes.
// Prints one JSON report and writes it to output/bridge-bench.json.
import { writeFileSync } from "node:fs";
import { firstPaintMs, openPage, outputPath, startApp, startFakes, settleLeftovers } from "../lib/index.js";

const ROUND_TRIPS = Number(process.env.BENCH_ROUND_TRIPS ?? 300);
const EVENTS = 1000;

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { n: sorted.length, medianMs: +at(0.5).toFixed(3), p95Ms: +at(0.95).toFixed(3), maxMs: +sorted.at(-1).toFixed(3) };
}

const fakes = await startFakes();
const app = await startApp({ fakes });
const view = await openPage(app.url, { trace: false });
try {
  await view.page.waitForFunction(() => window.__quenza !== undefined);
  const paint = await firstPaintMs(view.page);

  const roundTrips = await view.page.evaluate(async (n) => {
    const api = window.__quenza.commandApi;
    await api.getSettings();
    const out = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      await api.getSettings();
      out.push(performance.now() - t0);
    }
    return out;
  }, ROUND_TRIPS);

  // The page stamps each arrival; the sender's clock is the page's too, as
  // the emits are sent from the page (a shell command the back end emits).
  const delivery = await view.page.evaluate(async (count) => {
    const { commandApi, invoke } = window.__quenza;
    const arrivals = [];
    let done;
    const all = new Promise((r) => (done = r));
    const end = await commandApi.on("bench-event", (p) => {
      arrivals.push([p.n, performance.now() - p.sentAt]);
      if (arrivals.length === count) done();
    });
    const t0 = performance.now();
    const sends = [];
    for (let n = 0; n < count; n++) sends.push(invoke("plugin:event|emit", { event: "bench-event", payload: { n, sentAt: performance.now() } }));
    await Promise.all(sends);
    await all;
    const totalMs = performance.now() - t0;
    end();
    return { totalMs, arrivals };
  }, EVENTS);
  // Concurrent emits may reach the hub in any order; order is checked per
  // sender below with sequential emits.
  const sequential = await view.page.evaluate(async (count) => {
    const { commandApi, invoke } = window.__quenza;
    const got = [];
    let done;
    const all = new Promise((r) => (done = r));
    const end = await commandApi.on("bench-seq", (p) => {
      got.push(p);
      if (got.length === count) done();
    });
    for (let n = 0; n < count; n++) await invoke("plugin:event|emit", { event: "bench-seq", payload: n });
    await all;
    end();
    return got.every((v, i) => v === i);
  }, EVENTS);

  const report = {
    startup: {
      fakesMs: +fakes.startupMs.toFixed(1),
      appToAddressMs: +app.startupMs.toFixed(1),
      appToFirstPaintMs: paint === null ? null : +(view.navigationStart - (performance.timeOrigin + app.spawnedAt) + paint).toFixed(1),
    },
    getSettingsRoundTrip: summary(roundTrips),
    events: {
      count: EVENTS,
      totalMs: +delivery.totalMs.toFixed(1),
      latency: summary(delivery.arrivals.map(([, ms]) => ms)),
      sequentialInOrder: sequential,
    },
  };
  const text = `${JSON.stringify(report, null, 2)}\n`;
  writeFileSync(outputPath("bridge-bench.json"), text);
  process.stdout.write(text);
} finally {
  await view.close();
  await app.stop();
  await fakes.close();
  await settleLeftovers([app.home]);
}
