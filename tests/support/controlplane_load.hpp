#pragma once
// A team's chat under load, over loopback: members of several organisations
// sign in, each sends its messages into its organisation's shared channels
// while polling its unread counts, then every message must be stored once
// and every member's unread counts must be right. The load benchmark runs it
// at full size, an integration test at a small one.
#include <cstdint>
#include <string>
#include <vector>

#include "support/controlplane_process.hpp"

namespace quenza::testing {

struct CollabLoadShape {
  int orgs = 5;
  int members_per_org = 10;
  int messages_per_member = 100;
  int rooms_per_org = 2;
  // Every this many messages a member sends the same one again at once on
  // a second connection, as a client retrying a slow send does (0: never).
  int resend_every = 10;
};

struct CollabLoadResult {
  std::int64_t messages = 0;  // sent and answered, resends not counted
  double seconds = 0;         // wall time of the concurrent sending and polling
  double messages_per_second = 0;
  double send_p95_ms = 0;
  double poll_p95_ms = 0;
  // One line per failed check (the first few of each run); empty when all held.
  std::vector<std::string> faults;
};

// Runs the load against `cp`, which must run in test mode (members join
// their organisations through its test hook). Throws std::invalid_argument
// for a shape whose rooms would hold more messages than a room's listing
// answers, as the stored messages are then not all seen.
CollabLoadResult run_collab_load(const ControlPlaneProcess& cp, const CollabLoadShape& shape = {});

}  // namespace quenza::testing
