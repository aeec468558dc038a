#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quenza::testing {

// Collects what the program logs on the given targets ("quenza_lib::commands",
// ...) at info level and above for the lifetime of the object, one record a
// line as "<level> <text>" (e.g. "warning API model X failed: ...").
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The lines whose text contains `part`.
  std::vector<std::string> matching(const std::string& part) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quenza::testing
