#pragma once
// A library opened at run time, for a feature that only some runs use: the
// program does not link it, so a start never loads it (and what it brings).
#include <dlfcn.h>

#include <string>
#include <type_traits>
#include <utility>

namespace quenza {

class SharedLibrary {
 public:
  // Opens `file` (a path, or a file name the loader searches for) for the
  // life of the process; `what` begins every failure text ("PDF support").
  SharedLibrary(const std::string& file, std::string what);

  // Fills `slot` with the library's function `name`. A missing one becomes
  // the failure (the first failure is kept).
  template <class Function>
  void bind(Function*& slot, const char* name) {
    static_assert(std::is_function_v<Function>);
    slot = m_handle ? reinterpret_cast<Function*>(::dlsym(m_handle, name)) : nullptr;
    if (!slot && m_failure.empty()) m_failure = m_what + " could not be loaded: " + m_file + " has no " + name;
  }

  // Empty while the library and every bound function were found.
  const std::string& failure() const { return m_failure; }

 private:
  std::string m_file;
  std::string m_what;
  void* m_handle = nullptr;
  std::string m_failure;
};

// The functions a feature takes from a library opened at run time, or why
// it has none.
template <class Api>
struct LibraryFunctions {
  Api api;
  std::string failure;  // empty when the library and every function were found

  // Opens `file` and lets `bind_all(library, api)` bind the functions.
  template <class BindAll>
  static LibraryFunctions open(const std::string& file, std::string what, BindAll bind_all) {
    LibraryFunctions out;
    SharedLibrary library(file, std::move(what));
    bind_all(library, out.api);
    out.failure = library.failure();
    return out;
  }
};

}  // namespace quenza
