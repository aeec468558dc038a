#pragma once

namespace quenza {

class App;

// Installs, on this App, the higher subsystems' functions behind the hooks
// that lower subsystems declare (workspace, knowledge).
void install_hooks(App& app);

}  // namespace quenza
