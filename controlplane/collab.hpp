#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http.hpp"
#include "service.hpp"

namespace quenza::cp {

// /collab/… (rooms, messages, attachments, presence, unread counts) and, in
// test mode, /__test/join.
void add_collab_routes(Router& router, Service& service);

// A presence ping counts for this long.
constexpr std::int64_t kOnlineWindowMs = 60'000;
// Online: a ping within the last minute (times in Unix milliseconds).
bool is_online(std::optional<std::int64_t> last_seen_ms, std::int64_t now_ms);

struct RoomUnread {
  std::string room_id;
  std::int64_t unread_count = 0;
  std::optional<std::string> peer_user_id;  // direct rooms
};
// {"total", "rooms": [{"roomId", "unreadCount", "peerUserId"?}]} of the rooms
// with unread messages, in the given order.
Json unread_summary(const std::vector<RoomUnread>& rooms);

}  // namespace quenza::cp
