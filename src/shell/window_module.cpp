/*
 * Locates the window module from the program's own path, opens it with dlopen and hands out the
 * table that its entry function returns. A step that fails is logged and gives null, and the first
 * result, null included, is kept for the whole process.
 */
#include "shell/window_module.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

#include "util/file.hpp"
#include "util/log.hpp"

namespace quenza {

namespace {

const WindowModule* open_module() {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    log::get("quenza_lib")->warn("No window: the program's own path is unknown ({})", ec.message());
    return nullptr;
  }
  std::filesystem::path file = program.parent_path() / kWindowModuleFile;
  if (!path_exists(file)) {
    log::get("quenza_lib")->info("No window module beside the program: serving in browser mode");
    return nullptr;
  }
  // Kept open for the life of the process: its windows and its toolkit's
  // threads outlive every caller.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves every symbol during the open, so a missing toolkit library is reported here
  // and not at some later call into the module.
  if (!handle) {
    log::get("quenza_lib")->warn("The window module could not be opened: {}", ::dlerror());
    return nullptr;
  }
  auto entry = reinterpret_cast<const WindowModule* (*)()>(::dlsym(handle, kWindowModuleEntry));
  if (!entry) {
    log::get("quenza_lib")->warn("The window module has no entry {}", kWindowModuleEntry);
    return nullptr;
  }
  return entry();
}

}  // namespace

bool display_named() {
  // A variable set to the empty string counts as not set.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

const WindowModule* load_window_module() {
  static const WindowModule* module = open_module();
  return module;
}

}  // namespace quenza
