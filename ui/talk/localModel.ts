import { currentWindowSecret } from "../api/windowSecret";

// The in-page speech recogniser used when the back end cannot transcribe:
// an English Whisper model run by an in-browser runtime on WebAssembly. The
// runtime is a large chunk of its own, loaded only on first use; the model
// files come through the app (`/model-files/`), which fetches the one pinned
// repository and revision and keeps them, so a new launch does not download
// them again. The browser keeps no copy: the runtime's cache is keyed by the
// files' addresses, which carry the window secret, and the browser writes
// that cache to disk, where it outlives the tab (the app's own copy makes a
// second one of little use: a new launch is a new origin with an empty
// cache anyway). In a browser tab the address carries the tab's page-session
// key rather than the secret, good only with the session's cookie.

export interface RecognizerOptions {
  language?: string;
  task?: string;
  chunk_length_s?: number;
  return_timestamps?: boolean;
}
export type RecognizerResult = string | { text?: string } | Array<{ text?: string }>;
export type SpeechRecognizer = (input: Float32Array | string, options?: RecognizerOptions) => Promise<RecognizerResult>;

export const SPEECH_MODEL: { repo: string; revision: string } = __QUENZA_SPEECH_MODEL__;

// Models whose name ends in ".en" speak English only; the runtime refuses a
// language or task for them.
export function isEnglishOnlyModel(repo: string): boolean {
  return repo.endsWith(".en");
}

let loading: Promise<SpeechRecognizer> | null = null;
let pending = false;
const listeners = new Set<(text: string) => void>();

function report(text: string): void {
  for (const listener of [...listeners]) listener(text);
}

async function load(): Promise<SpeechRecognizer> {
  report("Loading speech recognition (first time may take a minute)…");
  const runtime = await import("@huggingface/transformers");
  const env = runtime.env;
  env.allowLocalModels = false;
  env.useBrowserCache = false;
  // The runtime fetches without our header: the route takes the secret (or
  // the tab's page-session key, beside its cookie) in its path.
  env.remoteHost = `${globalThis.location.origin}/model-files/${currentWindowSecret()}/`;
  env.remotePathTemplate = "{model}/resolve/{revision}/";
  const wasm = env.backends.onnx.wasm!;
  wasm.numThreads = 1;
  wasm.proxy = false;
  wasm.wasmPaths = `${globalThis.location.origin}/ort/`;
  const pipe = await runtime.pipeline("automatic-speech-recognition", SPEECH_MODEL.repo, {
    revision: SPEECH_MODEL.revision,
    device: "wasm",
    progress_callback: (p: { status?: string; progress?: unknown }) => {
      if (p.status === "progress" && typeof p.progress === "number") {
        report(`Downloading speech model… ${Math.round(p.progress)}%`);
      }
    },
  });
  report("Speech recognition ready");
  return (input, options) => pipe(input, options) as Promise<RecognizerResult>;
}

// One loading for the whole page: every caller shares the pending result and
// sees its status lines; a failed loading is forgotten so the next call
// starts afresh.
export function loadLocalSpeechModel(onProgress?: (text: string) => void): Promise<SpeechRecognizer> {
  if (loading === null) {
    pending = true;
    if (onProgress) listeners.add(onProgress);
    const attempt = load();
    loading = attempt;
    const settle = () => {
      pending = false;
      listeners.clear();
    };
    attempt.then(settle, () => {
      settle();
      loading = null;
    });
  } else if (pending && onProgress) {
    listeners.add(onProgress);
  }
  return loading;
}
