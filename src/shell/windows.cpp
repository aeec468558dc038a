/*
 * Checks and reads the JSON arguments of the window commands. Positions and sizes share one reader
 * that turns each accepted form into logical pixels, and a value of the wrong shape throws an
 * error that names the command.
 */
#include "shell/windows.hpp"

#include <fmt/format.h>

#include "shell/plugin.hpp"
#include "util/error.hpp"

namespace quenza {

namespace {

[[noreturn]] void bad_value(const std::string& name, std::string_view want) {
  throw Error(
      fmt::format("invalid args `value` for command `plugin:window|{}`: expected {}", name, want));
}

// With scale 2, {"Physical": {"x": 300, "y": 100}} gives 150 and 50. A scale of zero or less
// counts as 1.
LogicalPair read_pair(const Json& args, const std::string& name, double scale, const char* ka,
                      const char* kb, std::string_view want) {
  Json value = args.is_object() ? args.value("value", Json()) : Json();
  if (!value.is_object()) bad_value(name, want);
  double factor = 1.0;
  if (value.contains("Logical") && value["Logical"].is_object()) {
    // The inner object is copied before the assignment because it lives inside the value being
    // replaced.
    value = Json(value["Logical"]);
  } else if (value.contains("Physical") && value["Physical"].is_object()) {
    value = Json(value["Physical"]);
    factor = scale > 0 ? 1.0 / scale : 1.0;
  } else if (value.value("type", "") == "Physical") {
    factor = scale > 0 ? 1.0 / scale : 1.0;
  }
  // Only presence and number type are checked: zero and negative values pass through.
  if (!value.contains(ka) || !value[ka].is_number() || !value.contains(kb) ||
      !value[kb].is_number())
    bad_value(name, want);
  return {value[ka].get<double>() * factor, value[kb].get<double>() * factor};
}

}  // namespace

void check_webview_request(const Json& args) {
  const Json& o = plugin_options(args);
  Json label = o.is_object() ? o.value("label", Json()) : Json();
  if (!label.is_string() || label.get<std::string>() != kTalkOrbWindow)
    throw Error(fmt::format("Only the window \"{}\" can be created", kTalkOrbWindow));
  // Only an object gets this far, since anything else has been refused above for its null label.
  Json url = o.value("url", Json());
  if (!url.is_string() || url.get<std::string>() != kTalkOrbAddress)
    throw Error(
        fmt::format("The window \"{}\" must show \"{}\"", kTalkOrbWindow, kTalkOrbAddress));
}

LogicalPair read_position_arg(const Json& args, const std::string& name, double scale) {
  return read_pair(args, name, scale, "x", "y", "a position {x, y}");
}

LogicalPair read_size_arg(const Json& args, const std::string& name, double scale) {
  return read_pair(args, name, scale, "width", "height", "a size {width, height}");
}

bool read_bool_arg(const Json& args, const std::string& name) {
  Json value = args.is_object() ? args.value("value", Json()) : Json();
  if (!value.is_boolean()) bad_value(name, "a boolean");
  return value.get<bool>();
}

}  // namespace quenza
