#pragma once
#include <memory>
#include <string>

#include "shell/bridge_server.hpp"
#include "shell/dispatch.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;
class BridgeSecrets;

// Where the calls of a window's POST /ipc go: the bridge answers its own
// event-ticket command, a "plugin:..." call goes to the shell's plug-ins,
// every other name to the page's commands. Either may be missing (not set
// yet), and its calls then answer "Command <cmd> not found".
struct CallRoutes {
  std::shared_ptr<const BridgeServer::PluginHandler> plugin;
  std::shared_ptr<const Dispatch> commands;
};

// Runs one call for the window `label`; never throws: a plug-in's failure
// becomes the call's error text.
Task<CallOutcome> route_call(App& app, BridgeSecrets& secrets, CallRoutes routes, std::string label,
                             std::string cmd, Json args);

// The /ipc answer of a call: {"ok": <result>} or {"error": "<text>"}.
Json call_envelope(CallOutcome outcome);

}  // namespace quenza
