// Loopback stand-ins for every outside service the app calls. Each service
// is its own HTTP server on 127.0.0.1 with a route table; a request that no
// route knows is answered 599 with its path and recorded, and
// `assertNoUnknown()` fails the test naming it.
import { createServer } from "node:http";
import { WebSocketServer } from "ws";

/**
 * @typedef {{method: string, path: string, query: URLSearchParams, headers: import('node:http').IncomingHttpHeaders, body: Buffer, text: string, json: any}} FakeRequest
 * @typedef {{status?: number, json?: any, text?: string, body?: Buffer, headers?: Record<string, string>, sse?: any[]}} FakeReply
 * @typedef {(req: FakeRequest, match: RegExpMatchArray | null) => FakeReply | Promise<FakeReply>} RouteHandler
 */

// The page's own origin is the app's bridge on loopback, on a port chosen at
// start: a fake that the page fetches from answers any loopback origin, as the
// real site answers the app's.
const LOOPBACK_ORIGIN = /^http:\/\/(127\.0\.0\.1|localhost)(:\d+)?$/;

/** @param {import('node:http').IncomingHttpHeaders} headers */
function corsHeaders(headers) {
  const origin = headers.origin;
  if (typeof origin !== "string" || !LOOPBACK_ORIGIN.test(origin)) return {};
  return { "Access-Control-Allow-Origin": origin, Vary: "Origin" };
}

class FakeService {
  /** @param {string} name @param {{pageReachable?: boolean}} [options] */
  constructor(name, { pageReachable = false } = {}) {
    this.name = name;
    this.pageReachable = pageReachable;
    /** @type {Array<{method: string, pattern: string | RegExp, handler: RouteHandler}>} */
    this.routes = [];
    /** @type {FakeRequest[]} */
    this.requests = [];
    /** @type {string[]} */
    this.unknown = [];
    this.server = createServer((req, res) => this.handle(req, res));
    this.url = "";
  }

  /**
   * Adds a route; a later route for the same method and path wins, so a
   * test can override a default.
   * @param {string} method
   * @param {string | RegExp} pattern exact path, or a RegExp over the path
   * @param {RouteHandler | FakeReply} handler
   */
  route(method, pattern, handler) {
    const fn = typeof handler === "function" ? handler : () => handler;
    this.routes.unshift({ method: method.toUpperCase(), pattern, handler: fn });
    return this;
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  close() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  /** Requests received for a path (exact or RegExp). */
  received(pattern) {
    return this.requests.filter((r) => (typeof pattern === "string" ? r.path === pattern : pattern.test(r.path)));
  }

  handle(req, res) {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      const body = Buffer.concat(chunks);
      const text = body.toString("utf8");
      let json;
      try {
        json = text ? JSON.parse(text) : undefined;
      } catch {
        json = undefined;
      }
      /** @type {FakeRequest} */
      const request = { method: req.method ?? "GET", path: url.pathname, query: url.searchParams, headers: req.headers, body, text, json };
      this.requests.push(request);
      const cors = this.pageReachable ? corsHeaders(req.headers) : {};
      if (request.method === "OPTIONS" && cors["Access-Control-Allow-Origin"]) {
        // A preflight: the page's request itself follows and is recorded.
        this.requests.pop();
        res.writeHead(204, {
          ...cors,
          "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE, OPTIONS",
          "Access-Control-Allow-Headers": req.headers["access-control-request-headers"] ?? "",
          "Access-Control-Max-Age": "600",
        });
        res.end();
        return;
      }
      const found = this.find(request.method, request.path);
      if (!found) {
        this.unknown.push(`${request.method} ${request.path}`);
        res.writeHead(599, { "Content-Type": "text/plain", ...cors });
        res.end(`${this.name} fake has no route for ${request.method} ${request.path}`);
        return;
      }
      try {
        send(res, await found.route.handler(request, found.match), cors);
      } catch (err) {
        res.writeHead(500, { "Content-Type": "text/plain", ...cors });
        res.end(`${this.name} fake route failed: ${err?.stack ?? err}`);
      }
    });
  }

  find(method, path) {
    for (const route of this.routes) {
      if (route.method !== method && route.method !== "*") continue;
      if (typeof route.pattern === "string") {
        if (route.pattern === path) return { route, match: null };
      } else {
        const match = path.match(route.pattern);
        if (match) return { route, match };
      }
    }
    return null;
  }
}

/** @param {import('node:http').ServerResponse} res @param {FakeReply} reply @param {Record<string, string>} [cors] */
function send(res, reply = {}, cors = {}) {
  const status = reply.status ?? 200;
  const headers = { ...cors, ...(reply.headers ?? {}) };
  if (reply.sse) {
    res.writeHead(status, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache", ...headers });
    for (const event of reply.sse) res.write(`data: ${typeof event === "string" ? event : JSON.stringify(event)}\n\n`);
    res.end();
    return;
  }
  if (reply.json !== undefined) {
    res.writeHead(status, { "Content-Type": "application/json", ...headers });
    res.end(JSON.stringify(reply.json));
    return;
  }
  if (reply.body !== undefined) {
    res.writeHead(status, { "Content-Type": "application/octet-stream", ...headers });
    res.end(reply.body);
    return;
  }
  res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8", ...headers });
  res.end(reply.text ?? "");
}

// ---- default answers of each service ----------------------------------------

export const FAKE_ANSWER = "Fake model answer.";

function openaiDefaults(s) {
  s.route("GET", "/v1/models", { json: { object: "list", data: [{ id: "gpt-4o-mini", object: "model" }] } });
  s.route("POST", "/v1/chat/completions", (req) => {
    const model = req.json?.model ?? "gpt-4o-mini";
    if (req.json?.stream) {
      return {
        sse: [
          { id: "c1", object: "chat.completion.chunk", model, choices: [{ index: 0, delta: { content: FAKE_ANSWER } }] },
          { id: "c1", object: "chat.completion.chunk", model, choices: [{ index: 0, delta: {}, finish_reason: "stop" }] },
          "[DONE]",
        ],
      };
    }
    return {
      json: {
        id: "c1",
        object: "chat.completion",
        model,
        choices: [{ index: 0, message: { role: "assistant", content: FAKE_ANSWER }, finish_reason: "stop" }],
        usage: { prompt_tokens: 10, completion_tokens: 4, total_tokens: 14 },
      },
    };
  });
  s.route("POST", "/v1/embeddings", (req) => {
    const inputs = Array.isArray(req.json?.input) ? req.json.input : [req.json?.input ?? ""];
    return {
      json: {
        object: "list",
        data: inputs.map((text, index) => ({ object: "embedding", index, embedding: embed(String(text)) })),
        model: req.json?.model ?? "text-embedding-3-small",
      },
    };
  });
  s.route("POST", "/v1/audio/transcriptions", { json: { text: "What is in my knowledge base?" } });
  // A few bytes that start like an MP3 frame; the players are fakes too.
  s.route("POST", "/v1/audio/speech", { body: Buffer.from([0xff, 0xfb, 0x90, 0x64, 0, 0, 0, 0]), headers: { "Content-Type": "audio/mpeg" } });
}

// A small deterministic embedding: letter frequencies, normalised.
function embed(text) {
  const v = new Array(26).fill(0);
  for (const ch of text.toLowerCase()) {
    const i = ch.charCodeAt(0) - 97;
    if (i >= 0 && i < 26) v[i] += 1;
  }
  const norm = Math.hypot(...v) || 1;
  return v.map((x) => x / norm);
}

function anthropicDefaults(s) {
  s.route("POST", "/v1/messages", (req) => ({
    json: {
      id: "msg_1",
      type: "message",
      role: "assistant",
      model: req.json?.model ?? "claude-sonnet",
      content: [{ type: "text", text: FAKE_ANSWER }],
      stop_reason: "end_turn",
      usage: { input_tokens: 10, output_tokens: 4 },
    },
  }));
}

function googleDefaults(s) {
  s.route("POST", /^\/v1beta\/models\/([^/:]+):generateContent$/, () => ({
    json: { candidates: [{ content: { role: "model", parts: [{ text: FAKE_ANSWER }] }, finishReason: "STOP" }] },
  }));
  s.route("GET", "/v1beta/models", { json: { models: [{ name: "models/gemini-2.0-flash" }] } });
}

function tavilyDefaults(s) {
  s.route("POST", "/search", (req) => ({
    json: {
      query: req.json?.query ?? "",
      results: [{ title: "Fake result", url: "https://example.invalid/result", content: "A fake search result." }],
    },
  }));
  s.route("GET", "/usage", { json: { key: { usage: 12, limit: 1000 }, account: { current_plan: "Researcher" } } });
}

function marketDefaults(s) {
  s.route("GET", /^\/v8\/finance\/chart\/([^/]+)$/, (_req, match) => ({
    json: {
      chart: {
        result: [
          {
            meta: {
              symbol: decodeURIComponent(match[1]),
              currency: "USD",
              regularMarketPrice: 101.5,
              chartPreviousClose: 100,
              regularMarketTime: 1767225600,
            },
          },
        ],
        error: null,
      },
    },
  }));
}

function downloadDefaults(s) {
  s.route("GET", "/downloads/version.json", { json: { version: "0.0.0", notes: "", website: "" } });
}

function modelHubDefaults(s) {
  s.route("GET", /^\/.+\/resolve\/.+$/, { status: 404, json: { error: "Entry not found" } });
}

// A speech model the in-page runtime can start to load: the small JSON files
// of a Whisper model (a tokenizer and feature extractor it can build) and
// model files of junk bytes, so that loading ends in the runtime's own error
// once every file has been downloaded. Files it asks for beyond these answer
// 404, as the real hub does for optional files.
export const SPEECH_MODEL_JSON = {
  "config.json": { model_type: "whisper", architectures: ["WhisperForConditionalGeneration"], is_encoder_decoder: true },
  "generation_config.json": { decoder_start_token_id: 0, eos_token_id: 0, max_length: 448 },
  "preprocessor_config.json": {
    feature_extractor_type: "WhisperFeatureExtractor",
    feature_size: 80,
    n_fft: 400,
    hop_length: 160,
    chunk_length: 30,
    n_samples: 480000,
    nb_max_frames: 3000,
    sampling_rate: 16000,
    padding_value: 0,
    return_attention_mask: false,
  },
  "tokenizer.json": {
    version: "1.0",
    added_tokens: [],
    normalizer: null,
    pre_tokenizer: null,
    post_processor: null,
    decoder: null,
    model: { type: "BPE", vocab: { a: 0, b: 1 }, merges: [] },
  },
  "tokenizer_config.json": { tokenizer_class: "WhisperTokenizer", model_max_length: 448 },
};

/** Makes the model hub fake serve the speech model described above. @param {FakeService} hub */
export function serveSpeechModel(hub) {
  hub.route("GET", /^\/.+\/resolve\/[^/]+\/(.+)$/, (_req, match) => {
    const file = match[1];
    if (Object.hasOwn(SPEECH_MODEL_JSON, file)) return { json: SPEECH_MODEL_JSON[file] };
    // Enough bytes for the download to report its progress on the way.
    if (file.endsWith(".onnx")) return { body: Buffer.alloc(256 * 1024, 0x5a) };
    return { status: 404, json: { error: "Entry not found" } };
  });
  return hub;
}

// ---- the realtime voice socket ---------------------------------------------------

// A minimal realtime peer: accepts the upgrade, acknowledges session.update
// and records every client message; tests script further server events.
// With `refuseUpgrade` set it answers the upgrade 403, as the real service
// does for a key it does not accept, and counts the refusals.
async function startRealtimeFake() {
  const http = createServer((_req, res) => {
    res.writeHead(599, { "Content-Type": "text/plain" });
    res.end(`realtime fake has no route for ${_req.method} ${_req.url}`);
  });
  const wss = new WebSocketServer({ noServer: true });
  http.on("upgrade", (req, socket, head) => {
    if (!fake.refuseUpgrade) {
      wss.handleUpgrade(req, socket, head, (ws) => wss.emit("connection", ws, req));
      return;
    }
    fake.refused += 1;
    const body = "Incorrect API key provided";
    socket.end(
      `HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`,
    );
  });
  const fake = {
    name: "realtime",
    url: "",
    refuseUpgrade: false,
    refused: 0,
    /** @type {any[]} */
    messages: [],
    /** @type {Set<import('ws').WebSocket>} */
    sockets: new Set(),
    paths: [],
    unknown: [],
    /** The client messages of one type, in order. */
    received(type) {
      return fake.messages.filter((m) => m?.type === type);
    },
    send(event) {
      for (const ws of fake.sockets) ws.send(JSON.stringify(event));
    },
    close() {
      for (const ws of fake.sockets) ws.terminate();
      wss.close();
      http.closeAllConnections?.();
      return new Promise((resolve) => http.close(() => resolve()));
    },
  };
  wss.on("connection", (ws, req) => {
    fake.sockets.add(ws);
    fake.paths.push(req.url);
    ws.on("close", () => fake.sockets.delete(ws));
    ws.on("message", (data) => {
      let message;
      try {
        message = JSON.parse(String(data));
      } catch {
        message = String(data);
      }
      fake.messages.push(message);
      if (message?.type === "session.update") ws.send(JSON.stringify({ type: "session.updated", session: message.session ?? {} }));
    });
    ws.send(JSON.stringify({ type: "session.created", session: {} }));
  });
  await new Promise((resolve) => http.listen(0, "127.0.0.1", resolve));
  fake.url = `ws://127.0.0.1:${http.address().port}`;
  return fake;
}

// ---- all of them --------------------------------------------------------------

// The services the page itself fetches from (the others are reached by the
// back end only).
const PAGE_REACHABLE = new Set(["download", "modelHub"]);

const SERVICES = {
  openai: openaiDefaults,
  anthropic: anthropicDefaults,
  google: googleDefaults,
  tavily: tavilyDefaults,
  market: marketDefaults,
  download: downloadDefaults,
  modelHub: modelHubDefaults,
};

/**
 * Starts every fake service on loopback.
 * @returns {Promise<{openai: FakeService, anthropic: FakeService, google: FakeService, tavily: FakeService, market: FakeService, download: FakeService, modelHub: FakeService, realtime: Awaited<ReturnType<typeof startRealtimeFake>>, env: Record<string, string>, startupMs: number, assertNoUnknown: () => void, close: () => Promise<void>}>}
 */
export async function startFakes() {
  const started = performance.now();
  const fakes = {};
  await Promise.all(
    Object.entries(SERVICES).map(async ([name, defaults]) => {
      const service = new FakeService(name, { pageReachable: PAGE_REACHABLE.has(name) });
      defaults(service);
      fakes[name] = await service.listen();
    }),
  );
  fakes.realtime = await startRealtimeFake();
  fakes.startupMs = performance.now() - started;
  fakes.env = {
    QUENZA_OPENAI_BASE_URL: fakes.openai.url,
    QUENZA_ANTHROPIC_BASE_URL: fakes.anthropic.url,
    QUENZA_GOOGLE_BASE_URL: fakes.google.url,
    QUENZA_TAVILY_BASE_URL: fakes.tavily.url,
    QUENZA_MARKET_BASE_URL: fakes.market.url,
    QUENZA_REALTIME_URL: fakes.realtime.url,
    QUENZA_DOWNLOAD_URL: fakes.download.url,
    QUENZA_MODEL_HUB_URL: fakes.modelHub.url,
  };
  fakes.assertNoUnknown = () => {
    const unknown = Object.values(fakes).flatMap((f) => (f && Array.isArray(f.unknown) ? f.unknown.map((u) => `${f.name}: ${u}`) : []));
    if (unknown.length) throw new Error(`fake services got requests they do not know: ${unknown.join(", ")}`);
  };
  fakes.close = async () => {
    await Promise.all([...Object.keys(SERVICES).map((n) => fakes[n].close()), fakes.realtime.close()]);
  };
  return fakes;
}

export { FakeService };
