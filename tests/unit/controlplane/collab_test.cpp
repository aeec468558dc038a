/*
 * Checks when a user counts as online and how unread rooms are summed up as JSON.
 */
#include <gtest/gtest.h>

#include "controlplane/collab.hpp"

namespace quenza::cp {
namespace {

TEST(ControlPlaneCollab, APingCountsForAMinute) {
  const std::int64_t now = 1'800'000'000'000;
  EXPECT_TRUE(is_online(now - 59'000, now));
  EXPECT_TRUE(is_online(now, now));
  // The limit is exclusive: at exactly 60,000 ms the ping has expired.
  EXPECT_FALSE(is_online(now - 60'000, now));
  EXPECT_FALSE(is_online(now - 61'000, now));
  EXPECT_FALSE(is_online(std::nullopt, now));
}

TEST(ControlPlaneCollab, UnreadSummaryListsRoomsWithUnreadMessages) {
  // r0 has nothing unread and is dropped; r2 has no peer, so its key is left out.
  std::vector<RoomUnread> rooms = {{"r1", 2, "u1"}, {"r0", 0, "u2"}, {"r2", 3, std::nullopt}};
  EXPECT_EQ(dump_json(unread_summary(rooms)),
            R"({"total":5,"rooms":[{"roomId":"r1","unreadCount":2,"peerUserId":"u1"},{"roomId":"r2","unreadCount":3}]})");
  EXPECT_EQ(dump_json(unread_summary({})), R"({"total":0,"rooms":[]})");
}

}  // namespace
}  // namespace quenza::cp
