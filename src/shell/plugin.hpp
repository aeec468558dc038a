#pragma once
#include <string>

namespace quenza {

class App;

// A shell plug-in. Plug-ins are registered in order before the application
// is built and started in that order while it is built; a start failure
// (an exception) ends the process with status 101 before anything is served.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual void start(App& app) = 0;
};

}  // namespace quenza
