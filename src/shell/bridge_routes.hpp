#pragma once
#include <optional>
#include <string_view>

namespace quenza {

// The routes of the bridge, by the path of an admitted request
// (Admission::path): everything that is not one of the bridge's own paths
// is a file of the built front end.
enum class BridgeRoute { Ipc, PageCode, Events, ModelFile, Asset };
BridgeRoute bridge_route(std::string_view path);

// A 405: its text and the Allow header.
struct MethodRefusal {
  std::string_view text;
  std::string_view allow;
  bool operator==(const MethodRefusal&) const = default;
};

// Why `route` does not take a request, or nullopt when it does. The calls
// and the page-code exchange take POST; the files take GET and HEAD, without
// a body (`body_follows`: the head announced one). The event socket's
// upgrade checks its method itself.
std::optional<MethodRefusal> refuse_method(BridgeRoute route, std::string_view method,
                                           bool body_follows);

}  // namespace quenza
