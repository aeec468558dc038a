/*
 * Sorts an admitted request by its exact path, then checks its method against that route, so the
 * connection loop can answer 405 before a handler runs.
 */
#include "shell/bridge_routes.hpp"

#include "shell/bridge_server.hpp"

namespace quenza {

BridgeRoute bridge_route(std::string_view path) {
  if (path == "/ipc") return BridgeRoute::Ipc;
  if (path == BridgeServer::kPageCodePath) return BridgeRoute::PageCode;
  if (path == "/events") return BridgeRoute::Events;
  if (path == "/model-files") return BridgeRoute::ModelFile;
  // The comparisons above are exact, so "/ipc/" also ends up here.
  return BridgeRoute::Asset;
}

std::optional<MethodRefusal> refuse_method(BridgeRoute route, std::string_view method,
                                           bool body_follows) {
  switch (route) {
    case BridgeRoute::Ipc:
      if (method != "POST") return MethodRefusal{"Use POST for /ipc", "POST"};
      return std::nullopt;
    case BridgeRoute::PageCode:
      if (method != "POST") return MethodRefusal{"Use POST for /page-code", "POST"};
      return std::nullopt;
    case BridgeRoute::Events:
      return std::nullopt;
    case BridgeRoute::ModelFile:
    case BridgeRoute::Asset:
      // The file handlers never read a body: its bytes would be taken for the next request's head,
      // so even a GET that announces one is refused.
      if (body_follows || (method != "GET" && method != "HEAD"))
        return MethodRefusal{"Only GET and HEAD", "GET, HEAD"};
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quenza
