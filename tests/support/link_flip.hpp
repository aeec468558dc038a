#pragma once
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quenza::testing {

// Flips each target, by rename, between a plain file holding `plain` and a
// link to `outside`, on a thread of its own until the object goes away: a
// reader that checks a path and then opens it again meets a link swapped in
// between.
class LinkFlipper {
 public:
  LinkFlipper(std::vector<std::filesystem::path> targets, std::filesystem::path outside, std::string plain);
  ~LinkFlipper();
  LinkFlipper(const LinkFlipper&) = delete;
  LinkFlipper& operator=(const LinkFlipper&) = delete;

  // Rounds done so far (each flips every target both ways).
  int rounds() const { return m_rounds.load(); }

 private:
  std::vector<std::filesystem::path> m_targets;
  std::filesystem::path m_outside;
  std::string m_plain;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_rounds{0};
  std::thread m_thread;
};

}  // namespace quenza::testing
