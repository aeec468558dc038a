#pragma once
#include <string>
#include <vector>

namespace quenza::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs a program to its end with the given arguments and extra environment
// entries ("KEY=VALUE"), capturing both output streams.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {});

}  // namespace quenza::testing
