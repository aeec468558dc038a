/*
 * Runs one fake HTTP server per suite and points the named environment variables at it, reloading
 * the endpoints after each change of the variables so that the new addresses take effect.
 */
#include "support/fake_provider_suite.hpp"

#include <cstdlib>
#include <optional>

#include "util/test_seams.hpp"

namespace quenza::testing {

void FakeProviderSuite::start_fake_providers(std::initializer_list<const char*> variables, AfterSuite after) {
  s_server = new FakeHttpServer();
  s_unset_after.clear();
  for (const char* name : variables) {
    setenv(name, s_server->base_url().c_str(), 1);
    if (after == AfterSuite::UnsetVariables) s_unset_after.emplace_back(name);
  }
  net::reload_endpoints_for_tests();
}

void FakeProviderSuite::TearDownTestSuite() {
  delete s_server;
  s_server = nullptr;
  // The list is empty under KeepVariables, so the variables and endpoints are then left as they
  // are.
  if (s_unset_after.empty()) return;
  for (const std::string& name : s_unset_after) unsetenv(name.c_str());
  s_unset_after.clear();
  net::reload_endpoints_for_tests();
}

void FakeProviderSuite::SetUp() { s_server->reset(); }

void FakeProviderSuite::TearDown() { net::testing::set_timeout_override(std::nullopt); }

}  // namespace quenza::testing
