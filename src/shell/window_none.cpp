#include "shell/windows.hpp"

#include <fmt/format.h>

#include "util/error.hpp"

namespace quenza {

namespace {

class HeadlessWindows final : public WindowHost {
 public:
  bool supports_multiple_windows() const override { return false; }

  Task<Json> create_webview(std::string, Json args) override {
    check_webview_request(args);
    throw Error("Windows are not available in browser mode");
    co_return Json();
  }

  Task<Json> window_command(std::string, std::string, Json) override {
    throw Error("Windows are not available in browser mode");
    co_return Json();
  }
};

const Json& options_of(const Json& args) {
  if (args.is_object() && args.contains("options") && args["options"].is_object())
    return args["options"];
  return args;
}

}  // namespace

std::shared_ptr<WindowHost> make_headless_windows() { return std::make_shared<HeadlessWindows>(); }

void check_webview_request(const Json& args) {
  const Json& o = options_of(args);
  Json label = o.is_object() ? o.value("label", Json()) : Json();
  if (!label.is_string() || label.get<std::string>() != kTalkOrbWindow)
    throw Error(fmt::format("Only the window \"{}\" can be created",
                            std::string(kTalkOrbWindow)));
  Json url = o.value("url", Json());
  if (!url.is_string() || url.get<std::string>() != kTalkOrbAddress)
    throw Error(fmt::format("The window \"{}\" must show \"{}\"", std::string(kTalkOrbWindow),
                            std::string(kTalkOrbAddress)));
}

}  // namespace quenza
