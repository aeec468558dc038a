// A command environment with a loopback fake of the chart endpoint, shared by
// the suites that fetch quotes.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "support/command_env.hpp"
#include "util/test_seams.hpp"

namespace quenza::testing {

class MarketFakeTest : public ::testing::Test, protected CommandEnv {
 protected:
  static void SetUpTestSuite() {
    s_server = new FakeHttpServer();
    setenv("QUENZA_MARKET_BASE_URL", s_server->base_url().c_str(), 1);
    net::reload_endpoints_for_tests();
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
    unsetenv("QUENZA_MARKET_BASE_URL");
    net::reload_endpoints_for_tests();
  }
  static inline FakeHttpServer* s_server = nullptr;
};

}  // namespace quenza::testing
