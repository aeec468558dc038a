#pragma once
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_http.hpp"

namespace quenza::testing {

// The fixture of a suite whose outside services answer from one loopback
// fake: the server is made once for the suite and the base-address variables
// the suite names point at it; each test starts with the server's routes and
// recorded requests forgotten, and ends with the request time-out back.
//
//   class Vision : public FakeProviderSuite {
//    protected:
//     static void SetUpTestSuite() { start_fake_providers({"QUENZA_GOOGLE_BASE_URL"}); }
//   };
//
// A fixture with a SetUp or TearDown of its own calls this one's first.
class FakeProviderSuite : public ::testing::Test {
 public:
  // What becomes of the variables when the suite ends: left at the stopped
  // server (whose port then refuses), or unset, back to their defaults.
  enum class AfterSuite { KeepVariables, UnsetVariables };

 protected:
  static void start_fake_providers(std::initializer_list<const char*> variables,
                                   AfterSuite after = AfterSuite::KeepVariables);
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static FakeHttpServer& server() { return *s_server; }
  static inline FakeHttpServer* s_server = nullptr;

 private:
  static inline std::vector<std::string> s_unset_after;
};

}  // namespace quenza::testing
