/*
 * Builds dispatchers for tests from the full command lists, with chosen handlers swapped by name,
 * and wraps a dispatcher as a plain function.
 */
#include "support/dispatch.hpp"

#include "app/command_lists.hpp"

namespace quenza::testing {

Dispatcher dispatcher_with(const std::vector<std::pair<std::string_view, Handler>>& handlers) {
  // Works on a copy; a name that matches no command changes nothing.
  std::vector<CommandList> lists = all_command_lists();
  for (auto& list : lists)
    for (auto& def : list)
      for (const auto& [name, handler] : handlers)
        if (def.name == name) def.handler = handler;
  return Dispatcher(lists);
}

Dispatch dispatch_on(const Dispatcher& d) {
  return [&d](App& app, std::string name, Json args) {
    return d.call(app, std::move(name), std::move(args));
  };
}

}  // namespace quenza::testing
