#pragma once
#include <string>

#include "util/json.hpp"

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

// The arguments of a page's plug-in call: the page sends them either as the
// object itself or wrapped as {"options": {...}}.
inline const Json& plugin_options(const Json& args) {
  if (args.is_object() && args.contains("options") && args["options"].is_object())
    return args["options"];
  return args;
}

}  // namespace quenza
