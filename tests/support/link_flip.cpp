/*
 * Races path checks by swapping each target between a plain file and a symbolic link on a
 * background thread, which the destructor stops and joins.
 */
#include "support/link_flip.hpp"

#include <unistd.h>

#include <fstream>

namespace quenza::testing {

namespace fs = std::filesystem;

LinkFlipper::LinkFlipper(std::vector<fs::path> targets, fs::path outside, std::string plain)
    : m_targets(std::move(targets)), m_outside(std::move(outside)), m_plain(std::move(plain)) {
  for (const fs::path& target : m_targets) std::ofstream(target, std::ios::binary) << m_plain;
  m_thread = std::thread([this] {
    while (!m_stop) {
      for (const fs::path& target : m_targets) {
        const fs::path link = target.parent_path() / ".flip-link";
        const fs::path file = target.parent_path() / ".flip-plain";
        ::unlink(link.c_str());
        // The link is made under a side name because symlink cannot replace an existing path,
        // while rename does so in one step.
        if (::symlink(m_outside.c_str(), link.c_str()) == 0) ::rename(link.c_str(), target.c_str());
        std::ofstream(file, std::ios::binary) << m_plain;
        ::rename(file.c_str(), target.c_str());
      }
      ++m_rounds;
    }
  });
}

LinkFlipper::~LinkFlipper() {
  m_stop = true;
  m_thread.join();
}

}  // namespace quenza::testing
