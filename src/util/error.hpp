#pragma once
#include <stdexcept>
#include <string>

namespace quenza {

// The one user-facing failure: its text reaches the page unchanged.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text) : std::runtime_error(text) {}
  explicit Error(const char* text) : std::runtime_error(text) {}
};

}  // namespace quenza
