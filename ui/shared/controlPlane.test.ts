import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deviceStorage } from "../api/deviceStorage";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport } from "../test/fakeTransport";
import {
  BUILT_IN_CONTROL_PLANE_URL,
  controlPlaneBaseUrl,
  controlPlaneRequest,
  cpPath,
  CP_TOKEN_KEY,
  CP_URL_KEY,
  fetchMe,
  isUsableControlPlaneUrl,
  setControlPlaneBaseUrl,
  setControlPlaneToken,
} from "./controlPlane";

type Sent = { url: string; init: RequestInit };
let sent: Sent[];
let answer: () => Response;

beforeEach(() => {
  setTransport(new FakeTransport());
  deviceStorage.remove(CP_URL_KEY);
  deviceStorage.remove(CP_TOKEN_KEY);
  sent = [];
  answer = () => new Response("{}", { status: 200 });
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    sent.push({ url, init });
    return answer();
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  resetTransport();
});

describe("address", () => {
  it("is the built-in one for blanks, else the stored one less one trailing slash", () => {
    expect(BUILT_IN_CONTROL_PLANE_URL).toBe("http://127.0.0.1:8790");
    deviceStorage.set(CP_URL_KEY, "   ");
    expect(controlPlaneBaseUrl()).toBe(BUILT_IN_CONTROL_PLANE_URL);
    deviceStorage.set(CP_URL_KEY, " http://127.0.0.1:9000// ");
    expect(controlPlaneBaseUrl()).toBe("http://127.0.0.1:9000/");
    deviceStorage.set(CP_URL_KEY, "https://cp.example.org/");
    expect(controlPlaneBaseUrl()).toBe("https://cp.example.org");
  });

  it("ignores plain http away from this machine, with a warning", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    deviceStorage.set(CP_URL_KEY, "http://cp.example.org");
    expect(controlPlaneBaseUrl()).toBe(BUILT_IN_CONTROL_PLANE_URL);
    expect(warn).toHaveBeenCalledWith("Ignoring control-plane address without HTTPS:", "http://cp.example.org");
  });

  it.each([
    ["https://cp.example.org/quenza", true],
    ["http://localhost:7000", true],
    ["http://127.0.0.5:8790", true],
    ["http://10.0.0.2", true],
    ["http://172.20.1.1:8790", true],
    ["http://192.168.1.20", true],
    ["http://[::1]:8790", true],
    ["http://[fd12:3456::1]", true],
    ["http://nas.local:8790", true],
    ["http://172.32.0.1", false],
    ["http://8.8.8.8", false],
    ["http://cp.example.org", false],
    ["http://10.0.0.2.example.org", false],
    ["https://cp.example.org/?next=x", false],
    ["file:///etc/passwd", false],
  ])("takes %s: %s", (address, usable) => {
    expect(isUsableControlPlaneUrl(address)).toBe(usable);
  });

  it("a new address removes the token", () => {
    setControlPlaneToken("tok");
    setControlPlaneBaseUrl(" http://localhost:7000/ ");
    expect([deviceStorage.get(CP_URL_KEY), deviceStorage.get(CP_TOKEN_KEY)]).toEqual(["http://localhost:7000", null]);
    setControlPlaneBaseUrl("  ");
    expect(deviceStorage.get(CP_URL_KEY)).toBeNull();
  });

  it("encodes every id as one path segment", () => {
    expect(cpPath("/org/members", "a/../b", "role")).toBe("/org/members/a%2F..%2Fb/role");
  });
});

describe("controlPlaneRequest", () => {
  it("without a token rejects and sends nothing", async () => {
    await expect(controlPlaneRequest("/org/members")).rejects.toThrow("Not signed in to control plane");
    expect(sent).toEqual([]);
  });

  it.each([
    ["a status without a JSON body", () => new Response("<html>oops", { status: 500 }), "Request failed (500)"],
    ["the service's error text", () => new Response('{"error":"Admin role required"}', { status: 403 }), "Admin role required"],
    ["an empty error text", () => new Response('{"error":""}', { status: 404 }), "Request failed (404)"],
  ])("rejects with %s", async (_n, make, text) => {
    setControlPlaneToken("tok");
    answer = make;
    await expect(controlPlaneRequest("/org/settings")).rejects.toThrow(text);
  });

  it("sends the bearer and JSON headers, the caller's replacing a header of the same name", async () => {
    setControlPlaneToken("tok");
    answer = () => new Response('{"ok":true}', { status: 200 });
    await expect(
      controlPlaneRequest("/org/files", { method: "PUT", body: "x", headers: { "content-type": "application/octet-stream" } }),
    ).resolves.toEqual({ ok: true });
    const headers = new Headers(sent[0].init.headers);
    expect([sent[0].url, sent[0].init.method, headers.get("authorization"), headers.get("content-type")]).toEqual([
      "http://127.0.0.1:8790/org/files",
      "PUT",
      "Bearer tok",
      "application/octet-stream",
    ]);
  });

  it("fetchMe gives null without a token or a 2xx answer", async () => {
    expect(await fetchMe()).toBeNull();
    setControlPlaneToken("tok");
    answer = () => new Response("{}", { status: 401 });
    expect(await fetchMe()).toBeNull();
    answer = () => new Response('{"org":{"segment":"school"}}', { status: 200 });
    expect(await fetchMe()).toEqual({ org: { segment: "school" } });
  });
});
