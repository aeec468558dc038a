// The end-to-end fixture library; see ../README.md.
export { startApp, bridgeInvoke, exchangePageCode, ADDRESS_LINE, IDENTIFIER } from "./app.js";
export { startControlPlane, controlPlanePath, controlPlaneCall, CONTROL_PLANE_READY, seedAccountServer } from "./controlplane.js";
export { startFakes, FakeService, FAKE_ANSWER, serveSpeechModel } from "./fakes.js";
export { openPage, pageReady, firstPaintMs, installClock, advanceClock, CHROMIUM } from "./browser.js";
export { seedDeviceStorage, readDeviceStorage } from "./storage.js";
export { openSettings, settingsTab } from "./settings.js";
export { makeFakeTools, makeBareRepo, serveGitRepo } from "./tools.js";
export { speechWav, silenceWav } from "./audio.js";
export { assertNoLeftovers, settleLeftovers, processesUsingHome } from "./processes.js";
export { waitFor } from "./wait.js";
export { outputPath, tempDir, OUTPUT_DIR, binaryPath, REPO_ROOT } from "./paths.js";
export { e2eTest, Harness } from "./harness.js";
