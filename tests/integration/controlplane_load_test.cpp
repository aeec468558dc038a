// Team chat under concurrent load over loopback, at a size every run can
// afford; the load benchmark runs the same driver at full size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/controlplane_load.hpp"

namespace quenza::testing {
namespace {

TEST(ControlPlaneLoad, ConcurrentMembersLoseNoMessageAndCountUnreadRight) {
  ControlPlaneProcess cp({.test_mode = true});
  const CollabLoadShape shape{.orgs = 2, .members_per_org = 4, .messages_per_member = 20, .rooms_per_org = 2,
                              .resend_every = 5};
  CollabLoadResult result = run_collab_load(cp, shape);
  EXPECT_THAT(result.faults, ::testing::IsEmpty());
  EXPECT_EQ(result.messages, 2 * 4 * 20);
}

}  // namespace
}  // namespace quenza::testing
