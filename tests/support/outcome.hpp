#pragma once
#include <string>

#include "util/error.hpp"

namespace quenza::testing {

// What a converter (or any call that fails with Error) gives: its result,
// or "error: " and its text.
template <class F>
std::string outcome(F&& f) {
  try {
    return f();
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace quenza::testing
