import { bench, describe } from "vitest";
import { setTransport } from "../api/transport";
import { FakeTransport } from "../test/fakeTransport";
import { flushAnalysisLogs, useAnalysisLog } from "./analysis";

// A chatty analysis: 10,000 log lines for the shown project, each appended
// to the held log and written to device storage (coalesced writes flushed
// at the end, as the timer would).
const fake = new FakeTransport();
setTransport(fake);
const lines = Array.from({ length: 10_000 }, (_, i) => `[claude] step ${i}: reading src/module_${i % 97}.ts (${i * 13} bytes)`);

describe("analysis log", () => {
  bench("10,000 lines into device storage", () => {
    const log = useAnalysisLog.getState();
    log.show("bench");
    for (const line of lines) log.append("bench", line);
    flushAnalysisLogs();
  });
});
