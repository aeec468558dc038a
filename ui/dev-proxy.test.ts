import { expect, it } from "vitest";
import { devProxy } from "./dev-proxy";

it("forwards the bridge paths to the printed address with its secret and origin", () => {
  expect(devProxy(undefined)).toEqual({});
  const table = devProxy("http://127.0.0.1:40123/?token=ab12");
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
