#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/runtime.hpp"
#include "util/json.hpp"

namespace quenza {

class App;

// Per project: the recently imported file names, newest first, at most 20.
struct RecentImportsState {
  struct Entry {
    std::string name;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex;
  std::map<std::string, std::vector<Entry>> by_project;
};

}  // namespace quenza
