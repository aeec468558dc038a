/*
 * Checks how tracked connections are closed through the callbacks they were registered with: the
 * oldest unproven one when a new one passes the limit, or all that remain at once.
 */
#include <vector>

#include <gtest/gtest.h>

#include "shell/bridge_connections.hpp"

namespace quenza {
namespace {

TEST(BridgeConnections, PastTheLimitTheOldestUnprovenConnectionIsClosed) {
  BridgeConnections connections(2);
  std::vector<int> closed;
  auto closer = [&closed](int n) { return [&closed, n] { closed.push_back(n); }; };
  connections.track(closer(1), false);
  auto second = connections.track(closer(2), false);
  connections.track(closer(3), true);  // proven ones never count
  EXPECT_TRUE(closed.empty());
  connections.track(closer(4), false);
  EXPECT_EQ(closed, std::vector<int>{1});
  // Proving 2 takes it out of the count, leaving 4 alone. 5 then fits within the limit, and 6
  // makes three, so 4 goes as the oldest.
  connections.prove(second);
  connections.track(closer(5), false);
  EXPECT_EQ(closed, std::vector<int>{1});
  connections.track(closer(6), false);
  EXPECT_EQ(closed, (std::vector<int>{1, 4}));
}

TEST(BridgeConnections, ClosingAllReachesEveryConnectionStillTracked) {
  BridgeConnections connections(8);
  std::vector<int> closed;
  auto first = connections.track([&] { closed.push_back(1); }, false);
  connections.track([&] { closed.push_back(2); }, true);
  connections.track([&] { closed.push_back(3); }, false);
  // An untracked connection is forgotten without its callback being called.
  connections.untrack(first);
  connections.close_all();
  EXPECT_EQ(closed, (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace quenza
