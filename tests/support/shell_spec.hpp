#pragma once
#include <string>

#include "shell/process.hpp"

namespace quenza::testing {

// `sh -c script` with the system's search path.
inline ProcessSpec sh_spec(std::string script) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  spec.search_path = "/usr/bin:/bin";
  return spec;
}

}  // namespace quenza::testing
