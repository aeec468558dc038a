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

namespace quenza {

// Readers of the active organisation; nothing when none is set (and, for the
// id readers, when the field is blank).
std::optional<ActiveOrg> active_org(const App& app);
std::optional<std::string> active_org_id(const App& app);
std::optional<std::string> active_user_id(const App& app);

}  // namespace quenza
