/*
 * Builds a nested chain of folders and takes it down again, stepping from one open folder
 * descriptor to the next so that each call names a single entry and no path grows too long.
 */
#include "support/deep_chain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace quenza::testing {

DeepChain::DeepChain(const std::filesystem::path& root, int levels)
    : m_root(root), m_name(200, 'd'), m_levels(levels) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels; ++i) {
    ::mkdirat(fd, m_name.c_str(), 0755);
    int next = ::openat(fd, m_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ::close(::openat(fd, "x.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ::close(fd);
}

DeepChain::~DeepChain() {
  std::vector<int> fds{::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int i = 0; i < m_levels; ++i)
    fds.push_back(::openat(fds.back(), m_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ::unlinkat(fds.back(), "x.md", 0);
  // Goes from the deepest folder up, as a folder must be empty to be removed; fds[i - 1] is the
  // parent of level i.
  for (int i = m_levels; i > 0; --i) {
    ::close(fds[i]);
    ::unlinkat(fds[i - 1], m_name.c_str(), AT_REMOVEDIR);
  }
  ::close(fds[0]);
}

}  // namespace quenza::testing
