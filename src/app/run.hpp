#pragma once

namespace quenza {

// Performs the start-up sequence and runs the event loop; returns the
// process's exit status only for --help/--version and start-up failures.
int run(int argc, char** argv);

}  // namespace quenza
