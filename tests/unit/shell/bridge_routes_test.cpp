/*
 * Pins down two pure lookups of the bridge: which route a request path belongs to, and whether
 * that route accepts the request's method. The route found by the first is an argument of the
 * second, which answers nullopt to let a request through, or a refusal with a message and the list
 * of allowed methods.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/bridge_routes.hpp"

namespace quenza {
namespace {

TEST(BridgeRoutes, EachPathHasItsRouteAndEverythingElseIsAFile) {
  EXPECT_EQ(bridge_route("/ipc"), BridgeRoute::Ipc);
  EXPECT_EQ(bridge_route("/page-code"), BridgeRoute::PageCode);
  EXPECT_EQ(bridge_route("/events"), BridgeRoute::Events);
  EXPECT_EQ(bridge_route("/model-files"), BridgeRoute::ModelFile);
  // Paths match whole and by case: a trailing slash, capitals or a longer path below a known route
  // all fall through to Asset.
  for (const char* path : {"/", "/index.html", "/assets/app.js", "/ipc/", "/IPC", "/events/x"})
    EXPECT_EQ(bridge_route(path), BridgeRoute::Asset) << path;
}

TEST(BridgeRoutes, EachRouteTakesItsMethodsOnly) {
  const MethodRefusal post_ipc{"Use POST for /ipc", "POST"};
  const MethodRefusal post_code{"Use POST for /page-code", "POST"};
  const MethodRefusal read{"Only GET and HEAD", "GET, HEAD"};
  struct Case {
    BridgeRoute route;
    std::string method;
    bool body_follows;
    std::optional<MethodRefusal> want;
  };
  // Methods are compared by case too, so "post" is refused. On the file routes a body is a reason
  // to refuse by itself: GET passes without one, while the same GET with one gets the answer
  // DELETE gets.
  const std::vector<Case> cases = {
      {BridgeRoute::Ipc, "POST", true, std::nullopt},
      {BridgeRoute::Ipc, "POST", false, std::nullopt},
      {BridgeRoute::Ipc, "GET", false, post_ipc},
      {BridgeRoute::Ipc, "post", true, post_ipc},
      {BridgeRoute::PageCode, "POST", true, std::nullopt},
      {BridgeRoute::PageCode, "PUT", true, post_code},
      {BridgeRoute::Events, "GET", false, std::nullopt},
      {BridgeRoute::Events, "POST", true, std::nullopt},  // the upgrade refuses it
      {BridgeRoute::Asset, "GET", false, std::nullopt},
      {BridgeRoute::Asset, "HEAD", false, std::nullopt},
      {BridgeRoute::Asset, "GET", true, read},
      {BridgeRoute::Asset, "POST", false, read},
      {BridgeRoute::ModelFile, "HEAD", false, std::nullopt},
      {BridgeRoute::ModelFile, "HEAD", true, read},
      {BridgeRoute::ModelFile, "DELETE", false, read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.body_follows ? " with a body" : ""));
    EXPECT_EQ(refuse_method(c.route, c.method, c.body_follows), c.want);
  }
}

}  // namespace
}  // namespace quenza
