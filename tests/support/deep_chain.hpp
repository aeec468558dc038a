#pragma once
#include <filesystem>
#include <string>

namespace quenza::testing {

// A chain of `levels` folders with 200-character names below `root` and a
// file x.md at its end: past PATH_MAX its entries cannot be read by path,
// whoever runs the test. Made and removed relative to each other.
class DeepChain {
 public:
  DeepChain(const std::filesystem::path& root, int levels);
  ~DeepChain();
  DeepChain(const DeepChain&) = delete;

 private:
  std::filesystem::path m_root;
  std::string m_name;
  int m_levels;
};

}  // namespace quenza::testing
