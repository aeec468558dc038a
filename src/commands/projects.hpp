#pragma once
#include <mutex>
#include <optional>
#include <string>

namespace quenza {

class App;

// The signed-in organisation, held only in memory.
struct ActiveOrg {
  std::string org_id;
  std::string segment;
  std::string user_id;
  std::string role;
};

struct ActiveOrgState {
  std::mutex mutex;
  std::optional<ActiveOrg> org;
};

}  // namespace quenza
