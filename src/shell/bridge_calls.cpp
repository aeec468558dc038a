/*
 * Routes a window's call to ticket issue, a plug-in or the page's commands, and wraps the outcome
 * as JSON. An unset route gives an error outcome instead of calling an empty function.
 */
#include "shell/bridge_calls.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "shell/bridge_secrets.hpp"

namespace quenza {

// The coroutine holds `routes` by value, so the handlers stay alive while it is suspended; `app`
// and `secrets` are references and must outlive the call.
Task<CallOutcome> route_call(App& app, BridgeSecrets& secrets, CallRoutes routes, std::string label,
                             std::string cmd, Json args) {
  CallOutcome outcome;
  if (cmd == BridgeServer::kEventTicketCommand) {
    outcome.ok = true;
    outcome.value = secrets.issue_ticket(label);
    co_return outcome;
  }
  if (!cmd.starts_with("plugin:")) {
    if (!routes.commands || !*routes.commands) {
      outcome.error = fmt::format("Command {} not found", cmd);
      co_return outcome;
    }
    auto run = (*routes.commands)(app, std::move(cmd), std::move(args));
    co_return co_await std::move(run);
  }
  if (!routes.plugin || !*routes.plugin) {
    outcome.error = fmt::format("Command {} not found", cmd);
    co_return outcome;
  }
  // The try spans both the handler call and the await, since either may throw.
  try {
    auto run = (*routes.plugin)(label, cmd, args);
    outcome = co_await std::move(run);
  } catch (const std::exception& e) {
    // A plug-in's failure is the call's answer, as a command's is.
    outcome = CallOutcome{};
    outcome.error = e.what();
  }
  co_return outcome;
}

Json call_envelope(CallOutcome outcome) {
  return outcome.ok ? Json{{"ok", std::move(outcome.value)}} : Json{{"error", std::move(outcome.error)}};
}

}  // namespace quenza
