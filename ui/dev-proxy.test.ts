import { expect, it } from "vitest";
import { devProxy } from "./dev-proxy";

it("trades the printed address's code once and forwards the bridge paths with the secret and origin", async () => {
  expect(await devProxy(undefined)).toEqual({});
  const asked: Array<{ url: string; body: unknown }> = [];
  const exchange = (async (url: string, init: RequestInit) => {
    asked.push({ url, body: JSON.parse(String(init.body)) });
    return new Response(JSON.stringify({ secret: "ab12" }), { status: 200 });
  }) as unknown as typeof fetch;
  const table = await devProxy("http://127.0.0.1:40123/?code=c0de", exchange);
  expect(asked).toEqual([{ url: "http://127.0.0.1:40123/page-code", body: { code: "c0de" } }]);
  expect(table["/ipc"]).toMatchObject({
    target: "http://127.0.0.1:40123",
    headers: { "X-Quenza-Token": "ab12", Origin: "http://127.0.0.1:40123" },
  });
  expect(table["/events"]).toMatchObject({ target: "ws://127.0.0.1:40123", ws: true });
  expect(table["/model-files"]).toMatchObject({ target: "http://127.0.0.1:40123" });
  expect(table["/model-files"].rewrite!("/model-files/dev/org/m/resolve/r/config.json")).toBe(
    "/model-files/ab12/org/m/resolve/r/config.json",
  );
});

it("stops with the app's reason when the code is refused", async () => {
  const refuse = (async () =>
    new Response("This address was already used: open the newest address in the terminal where Quenza runs.", {
      status: 401,
    })) as unknown as typeof fetch;
  await expect(devProxy("http://127.0.0.1:40123/?code=c0de", refuse)).rejects.toThrow(
    "QUENZA_DEV_URL http://127.0.0.1:40123/?code=c0de: This address was already used",
  );
});
