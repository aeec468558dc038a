// The main of every benchmark executable: the command table is joined once,
// as the app does at start-up, before any benchmark dispatches a command.
#include <benchmark/benchmark.h>

#include "app/command_lists.hpp"
#include "util/child_call.hpp"
#include "util/memory.hpp"

int main(int argc, char** argv) {
  // The allocator as the app sets it up, so memory figures are the app's.
  quenza::bound_malloc_arenas();
  quenza::serve_child_task_if_asked(argc, argv);
  quenza::install_all_commands();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
