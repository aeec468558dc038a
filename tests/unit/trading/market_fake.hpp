// A command environment with a loopback fake of the chart endpoint, shared by
// the suites that fetch quotes.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "support/command_env.hpp"
#include "support/fake_provider_suite.hpp"
#include "util/test_seams.hpp"

namespace quenza::testing {

class MarketFakeTest : public FakeProviderSuite, protected CommandEnv {
 protected:
  static void SetUpTestSuite() { start_fake_providers({"QUENZA_MARKET_BASE_URL"}, AfterSuite::UnsetVariables); }
};

}  // namespace quenza::testing
