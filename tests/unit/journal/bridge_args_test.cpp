// A key given twice inside a journal input, sent as raw text to /ipc, is
// refused by the argument reader before a (test) handler runs.
#include <gtest/gtest.h>

#include <atomic>

#include "commands/registry.hpp"
#include "shell/app.hpp"
#include "shell/bridge_server.hpp"
#include "support/app_process.hpp"
#include "support/dispatch.hpp"
#include "support/temp_env.hpp"

using namespace quenza;

namespace {

// Atomic because the count is raised while the server handles a request and read by the test's own
// thread.
std::atomic<int> g_calls{0};

// Returning the title lets the response show which of two repeated values reached the handler.
Task<Json> counting_handler(App&, const Args& args) {
  ++g_calls;
  co_return args.record("input")["title"];
}

TEST(JournalBridgeArgs, DuplicateKeysInRawBodies) {
  Runtime::get().start_workers();
  // The temporary home comes before the App so that it is in place when the App is built and is
  // removed after the App is gone.
  quenza::testing::TempHome home;
  App app;
  Dispatcher commands = quenza::testing::dispatcher_with({{"create_journal_entry", counting_handler}});
  BridgeServer server{app};
  server.set_dispatch(quenza::testing::dispatch_on(commands));
  server.bind();
  server.start();
  quenza::testing::BridgeClient client(server.port(), server.secret());
  auto post = [&](const std::string& body) {
    return client.http_request("POST", "/ipc",
                               {{"X-Quenza-Token", server.secret()}, {"Content-Type", "application/json"}}, body);
  };
  auto twice = post(R"({"cmd":"create_journal_entry","args":{"input":{"projectId":"p","title":"a","title":"b"}}})");
  // A refused argument is still an HTTP 200; the failure is carried by the error key in the body,
  // so a client must look there.
  EXPECT_EQ(twice.status, 200);
  EXPECT_EQ(Json::parse(twice.body),
            Json::parse(R"({"error":"invalid args `input` for command `create_journal_entry`: duplicate field `title`"})"));
  // The check also reaches objects nested in a list, and the message names the inner key, path,
  // without its position.
  auto slot = post(
      R"({"cmd":"create_journal_entry","args":{"input":{"projectId":"p","title":"a","mediaSlots":[{"path":"x","path":"y","role":"r","label":"l"}]}}})");
  EXPECT_EQ(Json::parse(slot.body)["error"],
            "invalid args `input` for command `create_journal_entry`: duplicate field `path`");
  // Neither refused request got as far as the handler.
  EXPECT_EQ(g_calls, 0);
  // A repeated top-level argument key keeps its last value.
  auto last = post(R"({"cmd":"create_journal_entry","args":{"input":{"projectId":"p","title":"a"},"input":{"projectId":"p","title":"z"}}})");
  EXPECT_EQ(Json::parse(last.body), Json::parse(R"({"ok":"z"})"));
  // The accepted request ran the handler once, with the last input object.
  EXPECT_EQ(g_calls, 1);
}

}  // namespace
