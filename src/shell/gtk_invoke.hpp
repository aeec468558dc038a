#pragma once
// Runs work on the GTK thread from any other thread. Included by the *_gtk.cpp
// files only.
#include <future>
#include <type_traits>

#include <glib.h>

namespace quenza {

// Runs `f` on the GTK main context and waits for its result; exceptions are
// rethrown in the caller. Blocks: call it from the blocking pool (or the GTK
// thread itself, where it runs `f` at once).
template <class F>
auto invoke_on_gtk(F f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  struct Box {
    std::packaged_task<R()> task;
  };
  auto* box = new Box{std::packaged_task<R()>(std::move(f))};
  auto future = box->task.get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        static_cast<Box*>(p)->task();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<Box*>(p); });
  return future.get();
}

}  // namespace quenza
